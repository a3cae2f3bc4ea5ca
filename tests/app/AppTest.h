#pragma once
// Qt Test objects register themselves here; one executable runs them all.
#include <QObject>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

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

// Sends the program's log, at every level, into a text while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace app_testing
