#include "dedar/communication/WEBAPIProtocol.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "dedar/Helper.h"
#include "dedar/Utf8.h"
#include "dedar/communication/CertificateTrust.h"
#include "dedar/communication/Frame.h"
#include "dedar/communication/StopScope.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace {

int stopWhenAsked(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return StopScope::stopRequested() ? 1 : 0; }

// libcurl calls this for each piece of the body, with the string set as CURLOPT_WRITEDATA as
// target. The size is tested before the append, so the body never grows past MAX_REPLY_BYTES. A
// return value below the size given makes curl_easy_perform fail, and the request ends as
// ERR_INTERNAL.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  if (body->size() + size * count > WEBAPIProtocol::MAX_REPLY_BYTES) return 0;  // aborts the transfer
  body->append(data, size * count);
  return size * count;
}

// The whole chain check is ours (set through CURLOPT_SSL_CTX_FUNCTION): CA first, then
// the pin of the interface.
int verifyChain(X509_STORE_CTX* store, void* client) {
  return static_cast<WEBAPIProtocol*>(client)->verifyPeer(store) ? 1 : 0;
}

CURLcode setUpTls(CURL*, void* sslContext, void* client) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), verifyChain, client);
  return CURLE_OK;
}

long millis(double seconds) {
  // libcurl does not read 0 as an immediate timeout, so zero, negative and non-finite limits
  // become 1 ms instead. A limit of 2.5 s gives 2500 ms.
  if (!std::isfinite(seconds) || seconds <= 0) return 1;
  return static_cast<long>(std::min(seconds, 86400.0) * 1000 + 0.5);
}

}  // namespace

// Used when a reply has no "result" field of its own. Only 200 counts as success: another 2xx
// status such as 204 also becomes ERR_INTERNAL.
std::string resultCodeOfStatus(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "ERR_AUTH";
    case 403:
      return "ERR_FORBIDDEN";
    case 404:
      return "ERR_NOTFOUND";
    case 422:
      return "ERR_REJECTED";
    default:
      return "ERR_INTERNAL";
  }
}

// ---- WebApiSync -------------------------------------------------------------

WebApiSync::WebApiSync(int64_t uptime, int64_t userid_, std::string username_, std::string password_,
                       const Clock& clock)
    : userid(userid_), username(std::move(username_)), password(std::move(password_)), clock_(&clock) {
  // Only the address of the clock is kept, so the clock must outlive this object.
  set_uptime(uptime);
}

int64_t WebApiSync::localSeconds() const { return static_cast<int64_t>(std::floor(clock_->now())); }

int64_t WebApiSync::get_uptime() const { return localSeconds() - boottime; }

// Stores the local second at which the device's uptime was 0, so the uptime can be worked out
// later without asking again. With the clock at 1000 and an uptime of 400, boottime is 600; at
// 1010, get_uptime gives 410.
void WebApiSync::set_uptime(int64_t uptime) { boottime = localSeconds() - uptime; }

std::string WebApiSync::token_raw(int64_t uptime, int64_t userid, const std::string& username,
                                  const std::string& password) {
  // Uptime and user id share one 32-bit number, the id filling the low three bits as long as it is
  // 0 to 7. Uptime 100 and user 2 give 802, written as 00000322. Larger results keep their low 32
  // bits.
  const auto message = static_cast<uint32_t>(uptime * 8 + userid);
  // The bytes are laid out high to low by hand, so the signed data is the same on every host and
  // matches the order of the hex digits in the token.
  const unsigned char bytes[4] = {static_cast<unsigned char>(message >> 24), static_cast<unsigned char>(message >> 16),
                                  static_cast<unsigned char>(message >> 8), static_cast<unsigned char>(message)};
  const std::string key = username + ":" + password;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes, sizeof bytes, digest, &length);
  std::string signature;
  // Only the first four digest bytes are used. With the eight digits of the message, the token is
  // 16 hex characters long.
  for (unsigned n = 0; n < 4 && n < length; ++n) signature += fmt::format("{:02x}", digest[n]);
  return fmt::format("{:08x}", message) + signature;
}

std::string WebApiSync::token() const { return token_raw(get_uptime(), userid, username, password); }

std::string basic_auth(const std::string& username, const std::string& password) {
  const std::string plain = username + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a closing NUL, hence the extra byte. 10 plain bytes need 17; the resize to the returned length
  // then leaves 16.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(length));
  return "Basic " + encoded;
}

// ---- WEBAPIProtocol ---------------------------------------------------------

// One libcurl handle: it keeps connections to the device open between requests.
struct WEBAPIProtocol::Session {
  Session() {
    // The global libcurl set-up has to run once per process, before the first handle is made;
    // later sessions skip it. curl_easy_init may still return null, which _request_internal checks
    // before each request.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle = curl_easy_init();
  }
  ~Session() {
    if (handle) curl_easy_cleanup(handle);
  }
  CURL* handle = nullptr;
};

WEBAPIProtocol::WEBAPIProtocol(const ConfigProvider* dedar, std::string ip, const ConnectionParams& params,
                               const Clock& clock)
    : dedar_(dedar),
      clock_(clock),
      ip_(std::move(ip)),
      port_(params.webapi_port),
      username_(params.webapi_user),
      password_(params.webapi_pass),
      basicAuth_(params.webapi_auth == std::string("Basic")) {
  allowPlainHttpSecrets_ = params.allow_plain_http_secrets;
  if (dedar_) {
    timeout_ = dedar_->getNumber("webapi_timeout");
    if (auto caFile = dedar_->getConfig("webapi_ca_file"); caFile && caFile->is_string()) caFile_ = *caFile;
    httpsPort_ = static_cast<int>(dedar_->getInt("webapi_https_port"));
  }
  if (heldBack())
    spdlog::warn("Basic authentication credentials for {} are held back: port {} is not HTTPS ({}); requests go "
                 "without them",
                 ip_, port_, httpsPort_);
  _resync();
}

// Defined here because session_ is a unique_ptr to Session, and deleting it needs the complete
// type, which only this source file has.
WEBAPIProtocol::~WEBAPIProtocol() = default;

std::string WEBAPIProtocol::_get_bridge_prefix(uint16_t unit) { return "/databus/" + std::to_string(unit); }

std::string WEBAPIProtocol::_prepRegUrl(const Register& reg) {
  std::string path = "/register/" + reg.Mnemonic;
  // A register with 27 repeats is requested with 54 channels, so its path ends in "/54"; 12
  // repeats give "/12" and a single value has no suffix. writeRegister uses the same mapping, so
  // change both together.
  if (reg.Repeats > 1) path += "/" + std::to_string(reg.Repeats == 27 ? 54 : reg.Repeats);
  return path;
}

std::string WEBAPIProtocol::urlFor(const std::string& ip, int port, const std::string& path, int httpsPort) {
  const std::string host = ip.find(':') != std::string::npos && ip.front() != '[' ? "[" + ip + "]" : ip;
  if (port == httpsPort) return "https://" + host + (port == 443 ? "" : ":" + std::to_string(port)) + path;
  return "http://" + host + ":" + std::to_string(port) + path;
}

std::string WEBAPIProtocol::endpoint() const {
  const std::string host = ip_.find(':') != std::string::npos && ip_.front() != '[' ? "[" + ip_ + "]" : ip_;
  return host + ":" + std::to_string(port_);
}

std::optional<std::string> WEBAPIProtocol::plainHttpSecretProblem(const std::string& mnemonic) const {
  if (https() || allowPlainHttpSecrets_) return std::nullopt;
  return fmt::format("{} is a secret and {} speaks plain HTTP, where anyone on the network path can read it: not sent. "
                     "Use HTTPS (port {}), or set \"allow_plain_http_secrets\": true in the interface's connection "
                     "parameters to send it anyway",
                     mnemonic, endpoint(), httpsPort_);
}

bool WEBAPIProtocol::verifyPeer(void* storeContext) {
  auto* store = static_cast<X509_STORE_CTX*>(storeContext);
  // The device is addressed by IP: a CA-signed certificate must name that address.
  std::string host = ip_;
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (X509_verify_cert(store) == 1) return true;
  CertificateTrust* trust = dedar_ ? dedar_->certificateTrust() : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!trust || !leaf) return false;
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  if (length <= 0) return false;
  const std::string fingerprint = certificateFingerprint(der, static_cast<size_t>(length));
  OPENSSL_free(der);
  if (!trust->accept(endpoint(), fingerprint)) return false;
  // The pin stands in for the CA: the handshake goes on as verified.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return true;
}

std::string WEBAPIProtocol::authorization() const {
  if (basicAuth_) {
    // Basic credentials travel in clear text over plain HTTP: only HTTPS gets them.
    return heldBack() ? std::string() : basic_auth(username_, password_);
  }
  // During the handshake sync is still empty, so that request goes out without a token. An empty
  // result means that no Authorization header is added.
  if (sync) return "Kelvo-auth-v1 " + sync->token();
  return {};
}

void WEBAPIProtocol::_resync() {
  sync.reset();
  conn = true;
  session_ = std::make_unique<Session>();
  const auto started = std::chrono::steady_clock::now();
  WebOutcome reply = _request_internal("POST", "/userid", FormData{{"user", Value(username_)}}, std::nullopt,
                                       std::nullopt);
  if (reply.hasValue() && reply.value().status == 200) {
    const auto& data = reply.value().data;
    auto userid = data.count("userid") ? parseWholeText(data.at("userid")) : std::nullopt;
    auto time = data.count("time") ? parseWholeText(data.at("time")) : std::nullopt;
    if (userid && time) {
      sync.emplace(*time, *userid, username_, password_, clock_);
      connFailure.reset();
      spdlog::debug("WEBAPI connection with {} @ {} established after {} seconds", ip_, port_,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      return;
    }
  }
  connFailure = failureOf(reply);
  conn = false;
}

SetupFailure WEBAPIProtocol::failureOf(const WebOutcome& reply) const {
  const std::string port = std::to_string(port_);
  if (reply.isTimeout()) return {"no_reply", "WEBAPI gave no reply on port " + port + " within the time limit"};
  if (!reply.hasValue()) return {"no_reply", "WEBAPI gave no reply on port " + port};
  const WebReply& answer = reply.value();
  if ((answer.result == "ERR_AUTH" || answer.status == 401) && heldBack())
    return {"refused_login", "WEBAPI refused the request: basic authentication is sent over HTTPS (port 443) only"};
  if (answer.result == "ERR_AUTH" || answer.status == 401)
    return {"refused_login", "WEBAPI refused the login (HTTP 401): check webapi_user and webapi_pass"};
  if (!answer.status) {
    if (transportError_ == static_cast<int>(CURLE_COULDNT_CONNECT))
      return {"connection_refused", "WEBAPI connection refused: nothing listens on port " + port};
    const std::string why = curl_easy_strerror(static_cast<CURLcode>(transportError_));
    return {"no_reply", "WEBAPI gave no reply on port " + port + ": " + why};
  }
  return {"bad_reply", "WEBAPI answered the login with HTTP " + std::to_string(*answer.status) +
                           " but without a user id and time"};
}

WebOutcome WEBAPIProtocol::_request_internal(const std::string& method, const std::string& givenPath,
                                             const FormData& parameters, std::optional<uint16_t> unit,
                                             std::optional<double> timeoutOverride) {
  if (!conn || !session_ || !session_->handle) return WebOutcome::absent("not connected");
  std::string path = givenPath.empty() || givenPath.front() != '/' ? "/" + givenPath : givenPath;
  if (unit) path = _get_bridge_prefix(*unit) + path;

  CURL* curl = session_->handle;
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  const std::string auth = authorization();
  if (!auth.empty()) headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
  const std::string requestUrl = url(path);
  const long limit = millis(timeoutOverride.value_or(timeout()));

  curl_easy_setopt(curl, CURLOPT_URL, requestUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  // Under a StopScope a stop ends the request (curl asks about once a second and more
  // often while data flows).
  const bool stoppable = StopScope::active();
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, stoppable ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stoppable ? stopWhenAsked : nullptr);
  if (https()) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // verifyPeer checks the address for CA-signed certificates; a pinned one is the
    // device's own whatever name it carries.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, setUpTls);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
    // A resumed session skips the chain check.
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!caFile_.empty()) {
      // The file replaces the system's trust store, its folder of CAs included.
      curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
  }
  std::string form;
  if (method == "POST") {
    form = formEncode(parameters);
    headers = curl_slist_append(headers, "Content-type: application/x-www-form-urlencoded");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  transportError_ = static_cast<int>(code);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (code == CURLE_OPERATION_TIMEDOUT) {
    spdlog::warn("Connection timeout on {}: {}", ip_, errorText[0] ? errorText : curl_easy_strerror(code));
    return WebOutcome::timeout();
  }
  if (code != CURLE_OK) {
    spdlog::warn("Connection error on {}: {}", ip_, errorText[0] ? errorText : curl_easy_strerror(code));
    return WebReply{{}, "ERR_INTERNAL", std::nullopt};
  }
  long status = 0;
  char* contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);

  WebReply reply{{}, "", status};
  const std::string type = contentType ? contentType : "";
  std::optional<std::string> result;
  if (type == "text/plain" || type == "application/x-www-form-urlencoded")
    reply.data = parseFormBody(body, "result", &result);
  reply.result = result ? std::move(*result) : resultCodeOfStatus(status);
  if (reply.result == "ERR_AUTH") {
    // Credentials that were never sent were not refused; the held-back line says why.
    if (!heldBack()) {
      spdlog::error("Invalid auth");
      invalidCredentials = true;
    }
    connFailure = failureOf(WebOutcome(reply));
    conn = false;
  }
  return reply;
}

Value WEBAPIProtocol::_deserialize(const std::optional<std::string>& text, const Register& reg) {
  auto failed = [&](const char* why) {
    spdlog::debug("Parsing of register {} failed! (WEBAPIProtocol) Data: {} Error: {}", reg.Mnemonic,
                  text ? loggableValue(reg.Mnemonic, Value(std::string(utf8Prefix(*text, 200)))) : std::string("None"),
                  why);
    return Value();
  };
  if (!text) return failed("missing value");
  switch (reg.Type) {
    case RegisterType::ASCII: {
      // The device keeps RegisterLength bytes; a longer reply is cut there, as IPAPI's
      // fixed-size fields are, so a faulty unit cannot flood the table and the graph.
      std::string_view value(*text);
      value = value.substr(0, value.find('\0'));
      if (reg.RegisterLength > 0) value = utf8Prefix(value, reg.RegisterLength);
      return Value(Helper::removeControlChars(std::string(value)));
    }
    case RegisterType::IPV4:
    case RegisterType::IPV6: {
      // An address, with a prefix length at most: anything else is not one.
      const std::string address = text->substr(0, text->find('/'));
      const std::string prefix = text->size() > address.size() ? text->substr(address.size() + 1) : "";
      unsigned char bytes[sizeof(in6_addr)];
      const bool isAddress = inet_pton(reg.Type == RegisterType::IPV4 ? AF_INET : AF_INET6, address.c_str(), bytes) == 1;
      const auto length = prefix.empty() ? std::optional<int64_t>(0) : parseWholeText(prefix);
      if (!isAddress || prefix.size() > 3 || !length || *length < 0 || *length > 128 ||
          (text->size() > address.size() && prefix.empty()))
        return failed("not an IP address");
      return Value(*text);
    }
    case RegisterType::FD: {
      auto number = parseDecimalText(*text);
      return number ? Value(*number) : failed("not a decimal number");
    }
    case RegisterType::INT: {
      if (reg.RegisterLength == 6) {
        // A MAC address: six hexadecimal pairs.
        const std::string mac = asciiLower(*text);
        const bool valid = mac.size() == 17 && std::all_of(mac.begin(), mac.end(), [&, n = 0](char c) mutable {
                             const bool separator = n++ % 3 == 2;
                             return separator ? (c == ':' || c == '-') : std::isxdigit(static_cast<unsigned char>(c)) != 0;
                           });
        return valid ? Value(mac) : failed("not a MAC address");
      }
      auto number = parseWholeText(*text);
      return number ? Value(*number) : failed("not a whole number");
    }
  }
  return failed("unknown type");
}

namespace {

// The channel number of a field's last "_" part; without a copy for plain digits.
std::optional<int64_t> channelNumber(std::string_view text) {
  int64_t number = 0;
  const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!text.empty() && text.size() < 19 && digits) {
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
  }
  return parseWholeText(std::string(text));
}

// Whether key is mnemonic + "_" + the channel's decimal digits, the name a lookup would use.
bool isChannelKey(std::string_view key, std::string_view mnemonic, int64_t channel) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, channel);
  const std::string_view number(digits, static_cast<size_t>(end - digits));
  return error == std::errc() && key.size() == mnemonic.size() + 1 + number.size() &&
         key.compare(0, mnemonic.size(), mnemonic) == 0 && key[mnemonic.size()] == '_' &&
         key.substr(mnemonic.size() + 1) == number;
}

}  // namespace

RegisterValues WEBAPIProtocol::_dictChannelSort(const FormFields& data, const std::vector<Register>& registers) {
  // One pass over the fields: each finds its register by name and keeps its channel and,
  // when its key is the channel's own name, its text; the others are looked up by that name.
  using Channel = std::pair<int64_t, const std::string*>;
  std::vector<std::vector<Channel>> channels(registers.size());
  std::unordered_map<std::string_view, std::vector<size_t>> byMnemonic;
  byMnemonic.reserve(registers.size());
  for (size_t n = 0; n < registers.size(); ++n) byMnemonic[registers[n].Mnemonic].push_back(n);
  for (const auto& [key, text] : data) {
    const size_t first = key.find('_');
    if (first == std::string::npos) continue;
    auto matching = byMnemonic.find(std::string_view(key).substr(0, first));
    if (matching == byMnemonic.end()) continue;
    auto channel = channelNumber(std::string_view(key).substr(key.rfind('_') + 1));
    if (!channel) continue;
    const std::string* own = isChannelKey(key, matching->first, *channel) ? &text : nullptr;
    for (size_t n : matching->second) channels[n].emplace_back(*channel, own);
  }
  RegisterValues result;
  result.reserve(registers.size());
  for (size_t n = 0; n < registers.size(); ++n) {
    const Register& reg = registers[n];
    if (auto plain = data.find(reg.Mnemonic); plain != data.end()) {
      result[reg.Mnemonic] = _deserialize(plain->second, reg);
    } else if (channels[n].empty()) {
      result[reg.Mnemonic] = Value();
    } else {
      std::stable_sort(channels[n].begin(), channels[n].end(),
                       [](const Channel& a, const Channel& b) { return a.first < b.first; });
      Value::List values;
      values.reserve(channels[n].size());
      for (const auto& [channel, own] : channels[n]) {
        const std::string* text = own;
        if (!text) {
          auto found = data.find(reg.Mnemonic + "_" + std::to_string(channel));
          text = found == data.end() ? nullptr : &found->second;
        }
        values.push_back(_deserialize(text ? std::optional<std::string>(*text) : std::nullopt, reg));
      }
      result[reg.Mnemonic] = Value(std::move(values));
    }
  }
  return result;
}

Outcome<RegisterValues> WEBAPIProtocol::readRegister(const Register& reg, uint16_t unit) {
  WebOutcome reply = _request_internal("GET", _prepRegUrl(reg), {}, unit, std::nullopt);
  if (reply.isTimeout()) return Outcome<RegisterValues>::timeout();
  if (!reply.hasValue()) return Outcome<RegisterValues>::absent(reply.reason());
  if (reply.value().result != "OK") return Outcome<RegisterValues>::absent(reply.value().result);
  const FormFields& data = reply.value().data;
  if (auto plain = data.find(reg.Mnemonic); plain != data.end()) {
    RegisterValues values;
    values[reg.Mnemonic] = _deserialize(plain->second, reg);
    return values;
  }
  return _dictChannelSort(data, {reg});
}

Outcome<bool> WEBAPIProtocol::writeRegister(const Register& reg, uint16_t unit, const Value& value) {
  if (isSecretRegister(reg.Mnemonic)) {
    if (auto problem = plainHttpSecretProblem(reg.Mnemonic)) {
      spdlog::error("{}", *problem);
      return false;
    }
  }
  if (reg.Repeats > 1) {
    const size_t count = reg.Repeats == 27 ? 54 : reg.Repeats;
    if (!value.isList() || value.list().size() < count) return false;
    // Every channel is sent even after a refusal, but the write holds only when each
    // channel was taken.
    bool allTaken = true;
    for (size_t channel = 1; channel <= count; ++channel) {
      const std::string key = reg.Mnemonic + "_" + std::to_string(channel);
      WebOutcome reply = _request_internal("POST", "/register/" + key, FormData{{key, value.list()[channel - 1]}},
                                           unit, std::nullopt);
      if (reply.isTimeout()) return Outcome<bool>::timeout();
      if (!reply.hasValue()) return false;
      allTaken = allTaken && reply.value().result == "OK";
    }
    return allTaken;
  }
  WebOutcome reply = _request_internal("POST", "/register/" + reg.Mnemonic, FormData{{reg.Mnemonic, value}}, unit,
                                       std::nullopt);
  if (reply.isTimeout()) return Outcome<bool>::timeout();
  return reply.hasValue() && reply.value().result == "OK";
}

Outcome<RegisterValues> WEBAPIProtocol::readGroup(const std::vector<const Register*>& readable,
                                                  const std::string& group, uint16_t unit) {
  WebOutcome reply = _request_internal("GET", "/group/" + group, {}, unit, std::nullopt);
  if (reply.isTimeout()) return Outcome<RegisterValues>::timeout();
  if (!reply.hasValue()) return Outcome<RegisterValues>::absent(reply.reason());
  if (reply.value().result != "OK") return Outcome<RegisterValues>::absent(reply.value().result);
  if (reply.value().data.empty()) return Outcome<RegisterValues>::absent("an empty group");
  std::vector<Register> registers;
  registers.reserve(readable.size());
  for (const Register* reg : readable) registers.push_back(*reg);
  return _dictChannelSort(reply.value().data, registers);
}

Outcome<Json> WEBAPIProtocol::writeGroup(const std::vector<Register>& registers, const std::string&, uint16_t unit,
                                         const RegisterValues& data, Json writeStatus) {
  for (const auto& reg : registers) {
    auto status = writeStatus.find(reg.Mnemonic);
    if (status == writeStatus.end() || *status != true) continue;
    auto value = data.find(reg.Mnemonic);
    Outcome<bool> outcome = writeRegister(reg, unit, value == data.end() ? Value() : value->second);
    *status = outcome.isTimeout() ? Json("TIMEOUT") : Json(outcome.hasValue() && outcome.value());
  }
  return writeStatus;
}

AccountOutcomes WEBAPIProtocol::updateCredentials(const std::vector<std::optional<AccountCredentials>>& credentials) {
  AccountOutcomes results(credentials.size());
  for (size_t level = 0; level < credentials.size(); ++level) {
    // An empty name would disable the account: only "DISABLED" asks for that.
    if (!credentials[level] || credentials[level]->username.empty() ||
        asciiLower(credentials[level]->username) == "none")
      continue;
    std::string name = credentials[level]->username;
    std::optional<std::string> password = credentials[level]->password;
    if (name == "DISABLED") {
      name.clear();
      password.reset();
    }
    FormData data{{"userid", Value(int64_t(level + 1))}, {"username", Value(name)}};
    const bool changesPassword = !name.empty() && password && !password->empty() && asciiLower(*password) != "none";
    if (changesPassword) {
      if (auto problem = plainHttpSecretProblem("The password of account " + std::to_string(level))) {
        spdlog::error("{}", *problem);
        results[level] = false;
        continue;
      }
    }
    if (changesPassword) {
      data["chpasswd"] = Value(1);
      data["password"] = Value(*password);
    }
    WebOutcome reply = sendRaw("/save/user", "POST", std::nullopt, data);
    const bool saved = reply.hasValue() && reply.value().result == "OK";
    results[level] = saved;
    if (saved && sync && static_cast<int64_t>(level) == sync->userid) {
      username_ = name;
      if (changesPassword) password_ = *password;
      _resync();
    }
  }
  return results;
}

WebOutcome WEBAPIProtocol::sendRaw(const std::string& path, const std::string& method, std::optional<uint16_t> unit,
                                   const FormData& data, std::optional<double> timeoutOverride) {
  WebOutcome reply = _request_internal(method, path, data, unit, timeoutOverride);
  if (!reply.hasValue()) return reply;
  if (reply.value().result == "OK") return reply;
  if (path.find("address") != std::string::npos && reply.value().result == "ERR_REJECTED") {
    spdlog::debug("WEBAPI unit address change response is ERR_REJECTED, assuming OK.");
    return reply;
  }
  return WebOutcome::absent(reply.value().result);
}

std::optional<std::string> WEBAPIProtocol::secretProblem(const std::string& mnemonic) const {
  return isSecretRegister(mnemonic) ? plainHttpSecretProblem(mnemonic) : std::nullopt;
}

namespace {

// A device's hardware id text as the library writes it, or "" for one that is none
// (outside text: it reaches the renumbering, the result and the log).
std::string canonicalHardwareId(const std::string& text) {
  try {
    return hardwareIdText(parseHardwareId(text));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

Outcome<ScanList> WEBAPIProtocol::scanRing(const ScanRequest& request) {
  WebOutcome reply = sendRaw("/scan", "POST", std::nullopt, {}, request.quietSeconds);
  if (reply.isTimeout()) return Outcome<ScanList>::timeout();
  if (!reply.hasValue()) return Outcome<ScanList>::absent(reply.reason());
  const FormFields& data = reply.value().data;
  if (spdlog::should_log(spdlog::level::debug)) {
    std::string raw;
    for (const auto& [key, text] : data) raw += (raw.empty() ? "" : "&") + key + "=" + text;
    spdlog::debug("Raw scan result for {} (WEBAPI):{}", ip_, raw);
  }
  const auto total = data.count("scan_total") ? parseWholeText(data.at("scan_total")) : std::nullopt;
  // Without a count the reply says nothing about the ring: a failure, not an empty ring.
  if (!total || *total < 0 || *total > 65536) {
    spdlog::debug("No usable scan_total in the scan reply of {} (WEBAPI)", ip_);
    return Outcome<ScanList>::absent("no usable scan_total");
  }
  std::vector<std::pair<uint16_t, std::string>> units;
  for (int64_t i = 1; i <= *total; ++i) {
    auto address = data.find("scan_addr_" + std::to_string(i));
    auto hwid = data.find("scan_hwid_" + std::to_string(i));
    auto number = address != data.end() ? parseWholeText(address->second) : std::nullopt;
    if (!number || *number < 0 || *number > 65535) continue;
    units.emplace_back(static_cast<uint16_t>(*number),
                       hwid != data.end() ? canonicalHardwareId(hwid->second) : std::string());
  }
  spdlog::debug("Got {} devices", units.size());
  return scanListFromReplies({}, units);
}

Outcome<bool> WEBAPIProtocol::setUnitAddress(const std::string& hardwareId, uint16_t address) {
  spdlog::debug("setUnitAddress using WEBAPI {} {} ", hardwareId, address);
  WebOutcome reply =
      sendRaw("/address/" + hardwareId, "POST", std::nullopt, FormData{{"idaddr", Value(int64_t{address})}});
  if (reply.isTimeout()) return Outcome<bool>::timeout();
  if (!reply.hasValue()) return Outcome<bool>::absent(reply.reason());
  return true;
}

// ---- WebApiHelper -----------------------------------------------------------

namespace {

// Registers of 256 channels get a trailing 0 from the helper's reads.
void padFullRegisters(RegisterValues& values, const std::vector<Register>& registers) {
  for (const auto& reg : registers) {
    auto found = values.find(reg.Mnemonic);
    // Only lists are extended, from 256 to 257 entries if all channels were present; a null left
    // by a failed read stays null.
    if (reg.Repeats == 256 && found != values.end() && found->second.isList()) found->second.list().push_back(Value(0));
  }
}

}  // namespace

Outcome<RegisterValues> WebApiHelper::read_register(const Register& reg, uint16_t unit, std::optional<size_t> index) {
  if (!index) return readRegister(reg, unit);
  const std::string key = reg.Mnemonic + "_" + std::to_string(*index + 1);
  WebOutcome reply = _request_internal("GET", "/register/" + key, {}, unit, std::nullopt);
  if (!reply.hasValue() || reply.value().result != "OK") return Outcome<RegisterValues>::absent();
  const FormFields& data = reply.value().data;
  if (auto found = data.find(key); found != data.end()) {
    RegisterValues values;
    values[key] = _deserialize(found->second, reg);
    return values;
  }
  return _dictChannelSort(data, {reg});
}

Outcome<RegisterValues> WebApiHelper::readRegister(const Register& reg, uint16_t unit) {
  auto values = WEBAPIProtocol::readRegister(reg, unit);
  if (values.hasValue()) padFullRegisters(values.value(), {reg});
  return values;
}

bool WebApiHelper::write_register(const Register& reg, uint16_t unit, const Value& value,
                                  std::optional<size_t> index) {
  if (!index) {
    auto outcome = writeRegister(reg, unit, value);
    return outcome.hasValue() && outcome.value();
  }
  const std::string key = reg.Mnemonic + "_" + std::to_string(*index + 1);
  WebOutcome reply = _request_internal("POST", "/register/" + key, FormData{{key, value}}, unit, std::nullopt);
  return reply.hasValue() && reply.value().result == "OK";
}

Outcome<bool> WebApiHelper::bulk_write_register(const Register& reg, uint16_t unit, const Value& value) {
  return writeRegister(reg, unit, value);
}

Outcome<RegisterValues> WebApiHelper::read_group(const std::vector<Register>& registers, const std::string& group,
                                                 uint16_t unit) {
  std::vector<const Register*> readable;
  for (const auto& reg : registers) readable.push_back(&reg);
  auto values = readGroup(readable, group, unit);
  if (values.hasValue()) padFullRegisters(values.value(), registers);
  return values;
}

WebOutcome WebApiHelper::update_credentials(int userid, const std::string& username,
                                            const std::optional<std::string>& password) {
  FormData data{{"userid", Value(userid)}, {"username", Value(username)}};
  if (password) {
    if (auto problem = plainHttpSecretProblem("The password of account " + std::to_string(userid))) {
      spdlog::error("{}", *problem);
      return WebOutcome::absent();
    }
    data["password"] = Value(*password);
  }
  return _request_internal("POST", "/save/user", data, std::nullopt, std::nullopt);
}

}  // namespace dedar
