/*
 * Serves one ring over HTTP or HTTPS, with form-encoded bodies in both directions. The constructor
 * registers the routes, binds the port and starts the listening thread; stopping ends the listener
 * and joins that thread. Each request first passes a handler that applies the ring's latency and
 * checks the signature, then reaches a route that looks up the register, checks access and calls
 * the ring. The routes keep no state of their own, so they refer to the ring throughout and it
 * must outlive the server.
 */
#include "sim/WebServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include "dedar/communication/WEBAPIProtocol.h"
#include "dedar/communication/WebForm.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace sim {

using dedar::FormData;
using dedar::Register;
using dedar::Value;

namespace {

// Account levels 0 to 4 are these roles.
const char* const kRoles[] = {"super", "admin", "power", "user", "viewer"};
// Seconds a token's uptime may differ from the ring's, either way: at uptime 100, tokens for 98 to
// 102 pass.
constexpr int64_t kTokenSkewSeconds = 2;

// A substring search, so a register that lists several protocols passes as long as WEBAPI is among
// them.
bool allows(const std::string& protocols) {
  return protocols == "ALL" || protocols.find("WEBAPI") != std::string::npos;
}

// Rejected writes are answered through here as well: the status stays 200 and the result field
// carries ERR_REJECTED. Only refuse() sends an error status.
void answer(httplib::Response& response, const FormData& fields) {
  response.status = 200;
  response.set_content(dedar::formEncode(fields), "text/plain");
}

void refuse(httplib::Response& response, int status) {
  response.status = status;
  response.set_content("", "text/plain");
}

// Group 2 is the number in an optional /databus/N prefix, which the register and group routes all
// place first in their patterns. Without the prefix the result is nullopt, which the ring takes as
// the interface's own unit.
std::optional<uint16_t> bridgedUnit(const httplib::Request& request) {
  if (request.matches.size() < 3 || !request.matches[2].matched) return std::nullopt;
  auto number = dedar::parseWholeText(request.matches[2].str());
  if (!number || *number < 0 || *number > 65535) return std::nullopt;
  return static_cast<uint16_t>(*number);
}

std::optional<std::string> decodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock turns every 4 characters into 3 bytes and counts padding as zero bytes, so
  // these are cut off here. "YTo=" decodes to length 3 with one padding sign, which leaves the 2
  // bytes "a:".
  size_t padding = 0;
  for (size_t n = text.size(); n > 0 && text[n - 1] == '=' && padding < 2; --n) ++padding;
  out.resize(static_cast<size_t>(length) - std::min(padding, static_cast<size_t>(length)));
  return out;
}

// One channel of a register, for writes of "mnemonic_i".
Register channelOf(const Register& reg) {
  // Works on a copy, so the shared register table keeps its real channel count.
  Register channel = reg;
  channel.Repeats = 1;
  channel.Extension = false;
  return channel;
}

// Channels are numbered from 1 in field names: a list of two values becomes mnemonic_1 and
// mnemonic_2, while a single value keeps the bare mnemonic.
void addChannels(FormData& fields, const std::string& mnemonic, const Value& value) {
  if (!value.isList()) {
    fields[mnemonic] = value;
    return;
  }
  for (size_t n = 0; n < value.list().size(); ++n) fields[mnemonic + "_" + std::to_string(n + 1)] = value.list()[n];
}

}  // namespace

WebServer::WebServer(Ring& ring, const Certificate* certificate) : ring_(ring) {
  if (certificate) {
    server_ = std::make_unique<httplib::SSLServer>(certificate->certificate(), certificate->key());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Without SO_REUSEADDR alone, two servers may silently share a port.
  server_->set_socket_options([](socket_t socket) {
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  // Routes are in place before the thread starts to listen, so no request meets a half-built
  // table.
  routes();
  const auto& setup = ring_.setup();
  // Binding happens here rather than in the thread, so a failure reaches the caller as an
  // exception and port_ is already known when the constructor returns.
  if (setup.webapi_port == 0) {
    int port = server_->bind_to_any_port(setup.ip);
    if (port < 0) throw std::runtime_error("cannot listen on " + setup.ip);
    port_ = static_cast<uint16_t>(port);
  } else {
    if (!server_->bind_to_port(setup.ip, setup.webapi_port))
      throw std::runtime_error("cannot listen on " + setup.ip + ":" + std::to_string(setup.webapi_port));
    port_ = setup.webapi_port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

WebServer::~WebServer() { stop(); }

void WebServer::stop() {
  // The thread is no longer joinable after the first stop, so the destructor may call this again.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void WebServer::routes() {
  Ring& ring = ring_;
  const bool basicAllowed = ring.setup().basic_auth;

  // The account a request is signed by: a fresh token, or basic credentials where allowed.
  auto levelOf = [&ring, basicAllowed](const httplib::Request& request) -> std::optional<size_t> {
    const std::string header = request.get_header_value("Authorization");
    const std::string tokenScheme = "Kelvo-auth-v1 ";
    if (header.rfind(tokenScheme, 0) == 0) {
      const std::string token = header.substr(tokenScheme.size());
      if (token.size() != 16 || token.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
      // The first 8 hex digits hold uptime * 8 + level. For example 00000323 is 803, which gives
      // uptime 100 and level 3. The level can come out as high as 7, so it is checked against the
      // ring's accounts before use.
      const auto message = static_cast<int64_t>(std::stoul(token.substr(0, 8), nullptr, 16));
      const int64_t uptime = message / 8, level = message % 8;
      auto account = ring.account(static_cast<size_t>(level));
      if (!account || std::llabs(uptime - ring.uptimeSeconds()) > kTokenSkewSeconds) return std::nullopt;
      // The whole token is rebuilt from the account's current name and password and compared, so
      // changing either one invalidates tokens made with the old values.
      if (dedar::WebApiSync::token_raw(uptime, level, account->user, account->password) != token) return std::nullopt;
      return static_cast<size_t>(level);
    }
    if (basicAllowed && header.rfind("Basic ", 0) == 0) {
      auto decoded = decodeBase64(header.substr(6));
      if (!decoded) return std::nullopt;
      // Splits at the first colon, so a password may itself contain colons but a user name may
      // not.
      const size_t colon = decoded->find(':');
      if (colon == std::string::npos) return std::nullopt;
      auto level = ring.levelOf(decoded->substr(0, colon));
      if (level && ring.account(*level)->password == decoded->substr(colon + 1)) return level;
    }
    return std::nullopt;
  };

  server_->set_pre_routing_handler([&ring, levelOf](const httplib::Request& request, httplib::Response& response) {
    if (auto latency = ring.latency(); latency.count() > 0) std::this_thread::sleep_for(latency);
    // /userid stays open without a signature because it hands out the level and uptime that a
    // client needs to build its first token. Unhandled passes the request on to the routes.
    if (request.path == "/userid" || levelOf(request)) return httplib::Server::HandlerResponse::Unhandled;
    refuse(response, 401);
    return httplib::Server::HandlerResponse::Handled;
  });

  server_->Post("/userid", [&ring](const httplib::Request& request, httplib::Response& response) {
    auto form = dedar::parseFormBody(request.body);
    auto level = form.count("user") ? ring.levelOf(form.at("user")) : std::nullopt;
    if (!level) return refuse(response, 401);
    // The level sent here counts from 0, unlike the userid field that /save/user takes.
    answer(response, {{"userid", Value(int64_t(*level))}, {"time", Value(ring.uptimeSeconds())}});
  });

  server_->Get(R"((/databus/(\d+))?/register/([a-z0-9]+)(_(\d+))?(/\d+)?)",
               [&ring](const httplib::Request& request, httplib::Response& response) {
                 const Register* reg = dedar::registerLookup(request.matches[3].str());
                 if (!reg) return refuse(response, 404);
                 if (!allows(reg->Read)) return refuse(response, 403);
                 auto value = ring.readUnit(bridgedUnit(request), *reg);
                 if (!value) return refuse(response, 404);
                 FormData fields{{"result", Value("OK")}};
                 if (request.matches[5].matched) {
                   // A number that cannot be parsed becomes 0, which the range check below turns
                   // into a 404, since channels start at 1.
                   auto channel = dedar::parseWholeText(request.matches[5].str()).value_or(0);
                   if (!value->isList() || channel < 1 || channel > int64_t(value->list().size()))
                     return refuse(response, 404);
                   fields[request.matches[3].str() + "_" + std::to_string(channel)] = value->list()[channel - 1];
                 } else {
                   addChannels(fields, reg->Mnemonic, *value);
                 }
                 answer(response, fields);
               });

  server_->Post(R"((/databus/(\d+))?/register/([a-z0-9]+)(_(\d+))?)",
                [&ring, levelOf](const httplib::Request& request, httplib::Response& response) {
                  const Register* reg = dedar::registerLookup(request.matches[3].str());
                  if (!reg) return refuse(response, 404);
                  const size_t level = *levelOf(request);
                  // The test for level 5 must come before kRoles[level], as the array has just
                  // five entries.
                  if (!allows(reg->Write) || level >= 5 || !dedar::writableByUser(*reg, std::string(kRoles[level])))
                    return refuse(response, 403);
                  // The form field has to repeat the name used in the path, suffix included: a
                  // post to /register/abc_2 must carry abc_2.
                  const std::string key = request.matches[3].str() + request.matches[4].str();
                  auto form = dedar::parseFormBody(request.body);
                  if (!form.count(key)) return answer(response, {{"result", Value("ERR_REJECTED")}});
                  const auto unit = bridgedUnit(request);
                  std::optional<Value> value;
                  if (request.matches[5].matched) {
                    auto channel = dedar::parseWholeText(request.matches[5].str()).value_or(0);
                    // The ring takes a register's value as a whole, so a write to one channel
                    // reads the current list, replaces that item and writes the full list back. If
                    // the register is not a list, the channel is out of range or the item does not
                    // format, value stays empty and the write is rejected.
                    auto current = ring.readUnit(unit, *reg);
                    auto item = dedar::formatData(channelOf(*reg), Value(form.at(key)));
                    if (current && current->isList() && item && channel >= 1 &&
                        channel <= int64_t(current->list().size())) {
                      current->list()[channel - 1] = *item;
                      value = current;
                    }
                  } else {
                    value = dedar::formatData(*reg, Value(form.at(key)));
                  }
                  if (!value) return answer(response, {{"result", Value("ERR_REJECTED")}});
                  switch (ring.writeUnit(unit, *reg, *value)) {
                    case Ring::WriteVerdict::Written:
                      return answer(response, {{"result", Value("OK")}});
                    case Ring::WriteVerdict::NoUnit:
                      return refuse(response, 404);
                    case Ring::WriteVerdict::Rejected:
                      return answer(response, {{"result", Value("ERR_REJECTED")}});
                  }
                });

  server_->Get(R"((/databus/(\d+))?/group/([a-z_]+))",
               [&ring](const httplib::Request& request, httplib::Response& response) {
                 FormData fields{{"result", Value("OK")}};
                 bool known = false;
                 for (const auto& reg : dedar::Registers()) {
                   if (reg.Group != request.matches[3].str()) continue;
                   // Set before the access check, so a group whose registers are all unreadable
                   // here still answers OK with no values, while an unknown group gets a 404.
                   known = true;
                   if (!allows(reg.Read)) continue;
                   auto value = ring.readUnit(bridgedUnit(request), reg);
                   if (!value) return refuse(response, 404);
                   addChannels(fields, reg.Mnemonic, *value);
                 }
                 if (!known) return refuse(response, 404);
                 answer(response, fields);
               });

  server_->Post("/scan", [&ring](const httplib::Request&, httplib::Response& response) {
    auto units = ring.scanList();
    FormData fields{{"result", Value("OK")}, {"scan_total", Value(int64_t(units.size()))}};
    for (size_t n = 0; n < units.size(); ++n) {
      fields["scan_addr_" + std::to_string(n + 1)] = Value(int64_t{units[n].first});
      fields["scan_hwid_" + std::to_string(n + 1)] = Value(units[n].second);
    }
    answer(response, fields);
  });

  server_->Post(R"(/address/(\d+-\d+-\d+))", [&ring](const httplib::Request& request, httplib::Response& response) {
    auto form = dedar::parseFormBody(request.body);
    auto address = form.count("idaddr") ? dedar::parseWholeText(form.at("idaddr")) : std::nullopt;
    // The address is validated as a wide integer first, so the cast to 16 bits below cannot wrap
    // an oversized number into a valid one.
    if (!address || !dedar::isValidUnitAddress(Value(*address))) return answer(response, {{"result", Value("ERR_REJECTED")}});
    try {
      if (!ring.setAddress(request.matches[1].str(), static_cast<uint16_t>(*address))) return refuse(response, 404);
    } catch (const std::exception&) {
      return refuse(response, 404);
    }
    answer(response, {{"result", Value("OK")}});
  });

  server_->Post("/save/user", [&ring, levelOf](const httplib::Request& request, httplib::Response& response) {
    if (*levelOf(request) > 1) return refuse(response, 403);  // super and admin manage accounts
    auto form = dedar::parseFormBody(request.body);
    auto userid = form.count("userid") ? dedar::parseWholeText(form.at("userid")) : std::nullopt;
    // userid counts from 1 while account levels count from 0, so userid 1 edits level 0. Rejecting
    // values below 1 keeps the subtraction below from wrapping when cast to size_t.
    if (!userid || *userid < 1 || !form.count("username")) return answer(response, {{"result", Value("ERR_REJECTED")}});
    std::optional<std::string> password;
    // The password changes only when chpasswd is "1" and a password field is present; otherwise
    // the ring gets nullopt and just the name is replaced.
    if (form.count("chpasswd") && form.at("chpasswd") == "1" && form.count("password")) password = form.at("password");
    if (!ring.saveAccount(static_cast<size_t>(*userid - 1), form.at("username"), password))
      return answer(response, {{"result", Value("ERR_REJECTED")}});
    answer(response, {{"result", Value("OK")}});
  });
}

}  // namespace sim
