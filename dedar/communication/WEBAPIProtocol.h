#pragma once
// WEBAPI client for the web interface of one device: form-encoded replies, a
// time-based token (or basic authentication over HTTPS), bridging to the other units
// of the ring through "/databus/N/".
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/ConnectionParams.h"
#include "dedar/communication/Outcome.h"
#include "dedar/communication/ProtocolClient.h"
#include "dedar/communication/SetupFailure.h"
#include "dedar/communication/WebForm.h"
#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"

namespace dedar {

// HTTP status -> result code; any other status is "ERR_INTERNAL".
std::string resultCodeOfStatus(long status);

// A device's answer: its form fields (without "result"), the result code and the
// HTTP status (absent when the request failed before any answer).
struct WebReply {
  FormFields data;
  std::string result;
  std::optional<long> status;
};
using WebOutcome = Outcome<WebReply>;

// The device clock as of the last synchronisation, and the tokens made from it.
class WebApiSync {
 public:
  WebApiSync(int64_t uptime, int64_t userid, std::string username, std::string password,
             const Clock& clock = Clock::system());

  int64_t get_uptime() const;
  void set_uptime(int64_t uptime);
  // Message uptime * 8 + userid in hex (at least 8 digits), then the first 8 hex digits
  // of HMAC-SHA256 over its 4 big-endian bytes, keyed with "username:password".
  static std::string token_raw(int64_t uptime, int64_t userid, const std::string& username,
                               const std::string& password);
  std::string token() const;

  int64_t boottime = 0;
  int64_t userid = 0;
  std::string username;
  std::string password;

 private:
  int64_t localSeconds() const;
  const Clock* clock_;
};

// "Basic " + Base64("username:password").
std::string basic_auth(const std::string& username, const std::string& password);

// One account's new name and password; nullopt, an empty name or "none" skips the
// account, "DISABLED" disables it.
struct AccountCredentials {
  std::string username;
  std::optional<std::string> password;
};

// One outcome per account level: whether the device saved it, nullopt for a level
// that was skipped (nothing sent).
using AccountOutcomes = std::vector<std::optional<bool>>;

class WEBAPIProtocol : public ProtocolClient {
 public:
  static constexpr const char* NAME = "WEBAPI";
  // Replies larger than this are not devices talking; the request fails.
  static constexpr size_t MAX_REPLY_BYTES = 4 << 20;

  // Synchronises with the device; conn tells whether that worked. HTTPS is spoken on
  // the port "webapi_https_port" (443); certificates are verified against the system's
  // CAs, or only those of the file "webapi_ca_file", and one that no CA vouches for is
  // used only when the provider's certificate trust accepts (pins) it.
  WEBAPIProtocol(const ConfigProvider* dedar, std::string ip, const ConnectionParams& params,
                 const Clock& clock = Clock::system());
  ~WEBAPIProtocol() override;
  WEBAPIProtocol(const WEBAPIProtocol&) = delete;
  WEBAPIProtocol& operator=(const WEBAPIProtocol&) = delete;

  // Read by other threads (whether the interface is online).
  std::atomic<bool> conn{false};
  std::atomic<bool> invalidCredentials{false};
  std::optional<WebApiSync> sync;
  // Why conn is false: the last synchronisation failed, or the device refused the login.
  std::optional<SetupFailure> connFailure;
  Protocol protocol() const override { return Protocol::WEBAPI; }
  bool connected() const override { return conn; }
  std::optional<SetupFailure> setupFailure() const override { return connFailure; }

  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool basicAuth() const { return basicAuth_; }
  // Basic authentication on a port that is not HTTPS: the credentials are not sent.
  bool heldBack() const { return basicAuth_ && !https(); }
  bool https() const { return port_ == httpsPort_; }
  // Why a secret register may not be written here (plain HTTP without the interface's
  // "allow_plain_http_secrets"), or nullopt.
  std::optional<std::string> plainHttpSecretProblem(const std::string& mnemonic) const;
  double timeout() const { return timeout_.load(); }
  // Safe from other threads; applies from the next request.
  void setTimeout(double seconds) { timeout_.store(seconds); }

  // Register and group requests always go through the bridge to the given unit.
  Outcome<RegisterValues> readRegister(const Register& reg, uint16_t unit) override;
  Outcome<bool> writeRegister(const Register& reg, uint16_t unit, const Value& value) override;
  Outcome<RegisterValues> readGroup(const std::vector<const Register*>& readable, const std::string& group,
                                    uint16_t unit) override;
  // Writes the registers whose status is true; each status becomes true, false or "TIMEOUT".
  Outcome<Json> writeGroup(const std::vector<Register>& registers, const std::string& group, uint16_t unit,
                           const RegisterValues& data, Json writeStatus) override;
  std::optional<std::string> secretProblem(const std::string& mnemonic) const override;
  // POST "/scan" with the request's quiet period as the time limit.
  Outcome<ScanList> scanRing(const ScanRequest& request) override;
  // A web interface does not tell.
  std::optional<bool> isPortal() override { return std::nullopt; }
  // POST "/address/<hardware id>"; a refusal the device words as ERR_REJECTED counts as taken.
  Outcome<bool> setUnitAddress(const std::string& hardwareId, uint16_t address) override;
  bool addressChangeClearsFailures() const override { return false; }
  // Indexed by account level 0 to 4; the outcome of each level at its own index.
  AccountOutcomes updateCredentials(const std::vector<std::optional<AccountCredentials>>& credentials);
  WebOutcome sendRaw(const std::string& path, const std::string& method = "POST",
                     std::optional<uint16_t> unit = std::nullopt, const FormData& data = {},
                     std::optional<double> timeoutOverride = std::nullopt);

  WebOutcome _request_internal(const std::string& method, const std::string& path, const FormData& parameters,
                               std::optional<uint16_t> unit, std::optional<double> timeoutOverride);
  void _resync();
  static std::string _get_bridge_prefix(uint16_t unit);
  static std::string _prepRegUrl(const Register& reg);
  static RegisterValues _dictChannelSort(const FormFields& data, const std::vector<Register>& registers);
  static Value _deserialize(const std::optional<std::string>& text, const Register& reg);
  // The URL of a path (bridge prefix already in place): https only on the HTTPS port,
  // IPv6 addresses in brackets.
  std::string url(const std::string& path) const { return urlFor(ip_, port_, path, httpsPort_); }
  static std::string urlFor(const std::string& ip, int port, const std::string& path, int httpsPort = 443);
  // "ip:port" ("[ipv6]:port"): the key of the interface's certificate pin.
  std::string endpoint() const;
  // Called by the TLS layer with the peer's chain; whether to go on.
  bool verifyPeer(void* storeContext);

 private:
  struct Session;
  std::string authorization() const;
  SetupFailure failureOf(const WebOutcome& reply) const;

  const ConfigProvider* dedar_;
  const Clock& clock_;
  int transportError_ = 0;  // libcurl's code of the last request
  std::string ip_;
  int port_ = 80;
  std::string username_;
  std::string password_;
  bool basicAuth_ = false;
  std::atomic<double> timeout_{5};
  int httpsPort_ = 443;
  bool allowPlainHttpSecrets_ = false;
  std::string caFile_;
  std::unique_ptr<Session> session_;
};

// Per-channel operations on top of the client; the library offers it, the program
// itself does not use it.
class WebApiHelper : public WEBAPIProtocol {
 public:
  using WEBAPIProtocol::WEBAPIProtocol;

  Outcome<RegisterValues> read_register(const Register& reg, uint16_t unit, std::optional<size_t> index = std::nullopt);
  Outcome<RegisterValues> readRegister(const Register& reg, uint16_t unit) override;
  bool write_register(const Register& reg, uint16_t unit, const Value& value,
                      std::optional<size_t> index = std::nullopt);
  Outcome<bool> bulk_write_register(const Register& reg, uint16_t unit, const Value& value);
  Outcome<RegisterValues> read_group(const std::vector<Register>& registers, const std::string& group, uint16_t unit);
  WebOutcome update_credentials(int userid, const std::string& username,
                                const std::optional<std::string>& password = std::nullopt);
};

}  // namespace dedar
