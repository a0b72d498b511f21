// The poll answer decoder. Any body either is refused with a message or gives
// an answer that (1) logs as JSON in which no "scripts" value shows, and (2)
// written back with the wire's keys decodes to the same answer.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/util/json/json.h"
#include "pkg/worker/poll_types.h"

namespace {

using vornik::worker::PollResponse;
using vornik::worker::PollRespTask;
using Json = nlohmann::json;

// An absent time is written as JSON null and a present one as its text, so the decoder sees the
// same optional state it produced.
Json OptionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json Encode(const PollResponse& resp) {
  Json tasks = Json::array();
  // Builds the wire form using the keys the decoder reads, including the mixed-case "AssistId". It
  // writes each of the thirteen task fields that SameTask compares, so a field left out here shows
  // up as a round-trip mismatch.
  for (const PollRespTask& t : resp.Data.Tasks) {
    tasks.push_back({{"id", t.ID},
                     {"name", t.Name},
                     {"AssistId", t.AssistID},
                     {"instance_id", t.InstanceID},
                     {"type", t.TaskType},
                     {"script", t.Script},
                     {"scripts", t.Scripts ? Json(*t.Scripts) : Json(nullptr)},
                     {"task_status", t.TaskStatus},
                     {"status", t.Status},
                     {"result", t.Result},
                     {"create_time", OptionalText(t.CreateTime)},
                     {"update_time", OptionalText(t.UpdateTime)},
                     {"timeout", t.Timeout}});
  }
  return {{"code", resp.Code}, {"message", resp.Message}, {"data", {{"tasks", tasks}}}};
}

bool SameTask(const PollRespTask& a, const PollRespTask& b) {
  return a.ID == b.ID && a.Name == b.Name && a.AssistID == b.AssistID &&
         a.InstanceID == b.InstanceID && a.TaskType == b.TaskType && a.Script == b.Script &&
         a.Scripts == b.Scripts && a.TaskStatus == b.TaskStatus && a.Status == b.Status &&
         a.Result == b.Result && a.CreateTime == b.CreateTime && a.UpdateTime == b.UpdateTime &&
         a.Timeout == b.Timeout;
}

// A task without scripts must log null there. Otherwise the logged object must have as many keys
// as the task's map, and each key must be in that map, so the key sets match. Every value must
// read "******": for example, {"a":"x","b":"y"} logs as {"a":"******","b":"******"}.
void CheckMasked(const PollResponse& resp) {
  const std::string logged = vornik::worker::EncodeMaskedRespData(resp.Data);
  // With exceptions off, a malformed log text becomes a discarded value, which the next check
  // reports along with the text itself.
  const Json doc = Json::parse(logged, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!doc.is_discarded(), logged);
  const Json& tasks = doc.at("tasks");
  FUZZ_CHECK(tasks.size() == resp.Data.Tasks.size(), logged);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const PollRespTask& t = resp.Data.Tasks[i];
    const Json& scripts = tasks[i].at("scripts");
    if (!t.Scripts) {
      FUZZ_CHECK(scripts.is_null(), logged);
      continue;
    }
    FUZZ_CHECK(scripts.is_object() && scripts.size() == t.Scripts->size(), logged);
    for (const auto& [name, value] : scripts.items()) {
      FUZZ_CHECK(t.Scripts->contains(name), logged);
      FUZZ_CHECK(value == "******", logged);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto resp = vornik::worker::DecodePollResponse(body);
  if (!resp) {
    FUZZ_CHECK(!resp.error().message().empty());
    return 0;
  }
  // Every creation or update time the decoder accepted must be RFC 3339 text.
  for (const PollRespTask& t : resp->Data.Tasks) {
    FUZZ_CHECK(!t.CreateTime || vornik::util::json::IsRFC3339(*t.CreateTime), *t.CreateTime);
    FUZZ_CHECK(!t.UpdateTime || vornik::util::json::IsRFC3339(*t.UpdateTime), *t.UpdateTime);
  }
  CheckMasked(*resp);

  // Decoded texts are valid UTF-8, so a strict encoder takes them.
  std::string again_text;
  // dump() with its default strict handler throws on text that is not valid UTF-8. Catching it
  // turns that into a named failure instead of an uncaught exception.
  try {
    again_text = Encode(*resp).dump();
  } catch (const Json::exception& e) {
    vornik::fuzz::Fail(__FILE__, __LINE__, "decoded texts encode", e.what());
  }
  // Decoding the rewritten text must succeed and give back the same code, message and task count,
  // and for each task the same fields.
  auto again = vornik::worker::DecodePollResponse(again_text);
  FUZZ_CHECK(again.has_value(), again_text + " -> " + again.error().message());
  FUZZ_CHECK(again->Code == resp->Code && again->Message == resp->Message, again_text);
  FUZZ_CHECK(again->Data.Tasks.size() == resp->Data.Tasks.size(), again_text);
  for (std::size_t i = 0; i < resp->Data.Tasks.size(); ++i) {
    FUZZ_CHECK(SameTask(again->Data.Tasks[i], resp->Data.Tasks[i]), again_text);
  }
  return 0;
}
