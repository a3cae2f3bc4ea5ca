#pragma once
#include <QString>

namespace tkmt {

// The maker's branding data, "brand_info.json" among the resources.
struct Brand {
  QString brand_name;
  QString website_url;
  QString e_mail;
  QString download_url;  // where the update notice sends users
  QString update_url;    // the update-information text the start-up check reads

  QString domain() const;  // the website's host name
};

// Read once; missing members keep neutral defaults.
const Brand& brand();
QString brandResource(const QString& fileName);

}  // namespace tkmt
