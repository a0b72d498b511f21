/*
 * Builds a registration from credentials and certificate files, sends it once and stores what the
 * server answers. Callers use NewRegister, then Init to check the required arguments, then Run;
 * Init returns the object so the calls chain. Run posts a signed {"uuid":...} body to the
 * address's /register path and decodes the answer. On code 0 it writes the assigned ids, the
 * address and the keys into the default configuration store and saves it.
 */
#include "pkg/register/register.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "pkg/util/config/store.h"
#include "pkg/util/file.h"
#include "pkg/util/http/sign.h"
#include "pkg/util/http/url.h"
#include "pkg/util/json/json.h"
#include "pkg/util/log/log.h"

namespace vornik::reg {

Register NewRegister(std::string address, std::string uuid, std::string accessKey,
                     std::string secretKey, std::string caCertFile, std::string certFile,
                     std::string keyFile, std::string userID, std::string tenantID) {
  // The CA file is read first so that its absence is what the user hears about.
  if (auto ca = util::ReadFile(caCertFile); !ca) log::Fatal(ca.error().message());
  auto client = util::http::MakeMutualTlsClient(caCertFile, certFile, keyFile);
  if (!client) log::Fatal(client.error().message());

  Register r;
  r.address = std::move(address);
  r.uuid = std::move(uuid);
  r.accessKey = std::move(accessKey);
  r.secretKey = std::move(secretKey);
  r.userID = std::move(userID);
  r.tenantID = std::move(tenantID);
  r.client = std::move(*client);
  return r;
}

util::Result<registerResponse> DecodeRegisterResponse(std::string_view body) {
  namespace json = util::json;
  VORNIK_ASSIGN_OR_RETURN(json::Json doc, json::Parse(body));
  registerResponse resp;
  VORNIK_TRY(json::ExpectObject(doc, "registerResponse"));
  // When the body is JSON null, the answer comes back with every member at its default: code 0 and
  // empty ids.
  if (doc.is_null()) return resp;
  VORNIK_TRY(json::ReadInt64(doc, "code", resp.Code));
  VORNIK_TRY(json::ReadString(doc, "message", resp.Message));
  // A missing "data" leaves the ids empty, as the "{}" test case shows; a "data" that is not an
  // object, such as an array, fails.
  VORNIK_ASSIGN_OR_RETURN(const json::Json* data, json::ReadObject(doc, "data", "registerMsg"));
  if (data != nullptr) {
    VORNIK_TRY(json::ReadString(*data, "id", resp.Data.ID));
    VORNIK_TRY(json::ReadString(*data, "instanceId", resp.Data.InstanceID));
  }
  return resp;
}

Register& Register::Init() {
  if (address.empty() || uuid.empty() || accessKey.empty() || secretKey.empty()) {
    log::Fatal("args error");
  }
  return *this;
}

void Register::Run() {
  // The replace handler substitutes invalid UTF-8 in the uuid instead of throwing, so odd bytes
  // never abort the dump.
  const std::string body =
      nlohmann::json{{"uuid", uuid}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The body actually sent is the one Sign returns, not this dumped text.
  util::http::SignedRequest signed_req =
      util::http::Sign(secretKey, body, std::chrono::system_clock::now());

  util::http::Request req;
  req.method = "POST";
  req.url = address + "/register";
  // The joined URL is parsed only to refuse a malformed address before anything is sent.
  if (auto url = util::http::ParseUrl(req.url); !url) {
    log::Fatal("new request failed: " + url.error().message());
  }
  for (auto& [name, value] : signed_req.Headers(accessKey)) {
    req.headers.emplace_back(util::http::CanonicalHeaderKey(name), value);
  }
  req.headers.emplace_back(util::http::CanonicalHeaderKey(util::http::kHeaderUserId), userID);
  req.headers.emplace_back(util::http::CanonicalHeaderKey(util::http::kHeaderTenantId), tenantID);
  req.body = std::move(signed_req.body);

  auto resp = client->Do(req);
  if (!resp) log::Fatal("register failed: " + resp.error().message());

  // The raw answer is logged before decoding, even when decoding then fails.
  log::Info(resp->body);

  auto answer = DecodeRegisterResponse(resp->body);
  if (!answer) log::Fatal("json Unmarshal failed: " + answer.error().message());
  // A decoded answer with a non-zero code ends the process with the server's message.
  if (answer->Code != 0) log::Fatal("register failed: " + answer->Message);

  // All five values go into the default store and are written out together; a failed write ends
  // the process before "register ok" is logged.
  auto& store = util::config::Default();
  store.Set("ASSIST_CLIENT_INSTANCE_ID", answer->Data.InstanceID);
  store.Set("ASSIST_CLIENT_ASSIST_ID", answer->Data.ID);
  store.Set("ASSIST_CLIENT_SERVER_ADDRESS", address);
  store.Set("ASSIST_CLIENT_ACCESSKEY", accessKey);
  store.Set("ASSIST_CLIENT_SECRETKEY", secretKey);
  if (auto st = store.WriteConfig(); !st) {
    log::Fatal("save config failed: " + st.error().message());
  }
  log::Info("register ok");
}

}  // namespace vornik::reg
