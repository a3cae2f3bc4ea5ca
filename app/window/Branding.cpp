/*
 * Locates resource files and supplies the brand values, which start from built-in defaults and are
 * overridden by brand_info.json.
 */
#include "app/window/Branding.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "app/common/AppPaths.h"

namespace tkmt {

QString brandResource(const QString& fileName) { return QDir(applicationPath()).filePath("resources/" + fileName); }

// Empty when the address has no scheme, because QUrl then takes the name for a path.
QString Brand::domain() const { return QUrl(website_url).host(); }

const Brand& brand() {
  static const Brand loaded = [] {
    Brand brand{"Tessark", "https://www.tessark.example", "support@tessark.example",
                "https://docs.tessark.example/TKMT", "https://docs.tessark.example/TKMT/md5_hash.txt"};
    QFile file(brandResource("brand_info.json"));
    if (!file.open(QIODevice::ReadOnly)) return brand;
    // Invalid JSON yields an empty object, and toString falls back for absent or non-string
    // members, so each default survives separately.
    const QJsonObject data = QJsonDocument::fromJson(file.readAll()).object();
    brand.brand_name = data.value("brand_name").toString(brand.brand_name);
    brand.website_url = data.value("website_url").toString(brand.website_url);
    brand.e_mail = data.value("e_mail").toString(brand.e_mail);
    brand.download_url = data.value("download_url").toString(brand.download_url);
    brand.update_url = data.value("update_url").toString(brand.update_url);
    return brand;
  }();
  return loaded;
}

}  // namespace tkmt
