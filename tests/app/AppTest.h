#pragma once
// Qt Test objects register themselves here; one executable runs them all.
#include <QObject>
#include <QTemporaryDir>
#include <functional>
#include <vector>

namespace app_testing {

using TestFactory = std::function<QObject*()>;
std::vector<TestFactory>& registeredTests();

template <typename Test>
struct Register {
  Register() { registeredTests().push_back([] { return new Test; }); }
};

// Writes text to a file, creating it.
void writeFile(const QString& path, const QByteArray& text);
QByteArray readFile(const QString& path);

}  // namespace app_testing
