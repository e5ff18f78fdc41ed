// The handlers of the model-management API.

#include <optional>

#include "pkg/distribution/internal/store/store.h"
#include "pkg/inference/models/manager.h"

#include "pkg/json/reader.h"
#include "pkg/json/writer.h"
#include "pkg/strfmt/strfmt.h"

namespace models {

namespace {

constexpr std::string_view kUnavailable = "model distribution service unavailable";

// Go's strconv.ParseBool.
errors::Result<bool> ParseBool(std::string_view v) {
  // The accepted spellings are exactly these, so a mixed form such as "tRUE" or an empty string is
  // an error.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return errors::Fail(strfmt::Errorf("parsing %q: invalid syntax", v));
}

// A boolean query parameter: false when absent; a value that is no boolean
// is logged with prefix and counts as false.
bool BoolQuery(const http::Request& r, std::string_view name, const logging::Logger& log, std::string_view prefix) {
  if (!r.HasQuery(name)) return false;
  auto b = ParseBool(r.Query(name));
  if (!b) {
    log.Warnln(prefix, b.error());
    return false;
  }
  return *b;
}

// The first JSON value of the body, reading no further than needed (the
// buffer grows by doubling, so the attempts cost at most twice the body).
errors::Result<boost::json::value> ReadFirstValue(io::Reader& body) {
  std::string buf;
  size_t next_attempt = 0;
  bool eof = false;
  char chunk[64 * 1024];
  while (true) {
    auto n = body.Read(chunk);
    if (!n) {
      // A read error other than the end of the body is final, even if the bytes so far would
      // parse.
      if (!errors::Is(n.error(), io::ErrEOF)) return errors::Fail(n.error());
      eof = true;
    } else {
      buf.append(chunk, *n);
    }
    // The first attempt comes after the first read, since next_attempt starts at 0. If 64 KiB have
    // arrived and the value is incomplete, the next attempt waits for 128 KiB, then 256 KiB. The
    // end of the body forces a last attempt at any size.
    if (eof || buf.size() >= next_attempt) {
      size_t end = 0;
      auto v = json::ParseFirst(buf, &end);
      if (v) {
        // A number or literal that reaches the end of what has arrived may go on.
        if (eof || end < buf.size() || v->is_object() || v->is_array() || v->is_string()) return v;
      } else if (eof || !(errors::Is(v.error(), io::ErrUnexpectedEOF) || errors::Is(v.error(), io::ErrEOF))) {
        return errors::Fail(v.error());
      }
      next_attempt = buf.size() * 2;
    }
  }
}

struct ModelCreateRequest {
  std::string From;
  bool IgnoreRuntimeMemoryCheck = false;
};

// Parses the first JSON value of the body, which must be an object. What follows that value is not
// examined, and the caller answers any failure here with the same 400.
errors::Result<ModelCreateRequest> ReadCreateRequest(io::Reader& body) {
  auto v = ReadFirstValue(body);
  if (!v) return errors::Fail(v.error());
  auto obj = json::AsObject(*v);
  if (!obj) return errors::Fail(obj.error());
  ModelCreateRequest req;
  if (auto st = json::ReadString(**obj, "from", req.From); !st) return errors::Fail(st.error());
  if (auto st = json::ReadBool(**obj, "ignore-runtime-memory-check", req.IgnoreRuntimeMemoryCheck); !st)
    return errors::Fail(st.error());
  return req;
}

// One JSON value and a newline with "Content-Type: application/json".
template <class T>
errors::Status WriteJSONReply(http::ResponseWriter& w, const T& value) {
  // Encoded in memory first, so a failed encoding sends no part of the body. Callers just log the
  // returned failure and do not try to send a second reply.
  json::Writer jw;
  WriteJSON(jw, value);
  w.Headers().Set("Content-Type", "application/json");
  if (auto st = jw.Status(); !st) return st;
  std::string body = jw.Take();
  body.push_back('\n');
  if (auto n = w.Write(body); !n) return errors::Fail(n.error());
  return {};
}

}  // namespace

// Pulls a model for the client, after an optional check of its memory needs. PullModel receives w
// itself, so on success nothing is added to the reply here; on failure the error is mapped to a
// status.
void Manager::handleCreateModel(http::ResponseWriter& w, http::Request& r) {
  if (!distributionClient_) return http::Error(w, kUnavailable, 503);
  // Must come before the body is read, as ReadFirstValue buffers what it reads in memory.
  http::LimitBody(r, kMaxCreateBodySize);
  auto req = ReadCreateRequest(*r.body);
  if (!req) return http::Error(w, "invalid request body", 400);
  std::string model = NormalizeModelName(req->From);

  // Runs when the process-wide switch is on and the request does not opt out. The null
  // configuration means that no backend settings are taken into account.
  if (memory::RuntimeMemoryCheckEnabled() && !req->IgnoreRuntimeMemoryCheck) {
    log_->Infof("Will estimate memory required for %q", model);
    auto check = memoryEstimator_->HaveSufficientMemoryForModel(r.context, model, nullptr);
    // A check that fails gives a warning and the pull goes on; only a definite "not sufficient"
    // stops it. A host with unknown VRAM therefore does not block a model that needs VRAM.
    if (!check) {
      log_->Warnf("Failed to validate sufficient system memory for model %q: %s", model, check.error().Message());
    } else if (!check->Sufficient) {
      // The figures are bytes, so 8 GiB appears as 8589934592. The same text goes to the log and
      // to the client.
      std::string msg = strfmt::Sprintf(
          "Runtime memory requirement for model %q exceeds total system memory: required %d RAM %d VRAM, system %d "
          "RAM %d VRAM",
          model, check->Required.RAM, check->Required.VRAM, check->Total.RAM, check->Total.VRAM);
      log_->Warn(msg);
      return http::Error(w, msg, 507);
    }
  }

  auto st = PullModel(model, r, w);
  if (st) return;
  const errors::Error& err = st.error();
  // Decided by the request's own context: an internal time-out deeper down
  // is reported to a client that is still there.
  if (r.context.Done()) {
    log_->Infof("Request canceled/timed out while pulling model %q", model);
    return;
  }
  // The known causes are found by identity through whatever wrapping they carry. The client gets a
  // short fixed text for them, while the full error goes to the log.
  if (errors::Is(err, registry::ErrInvalidReference)) {
    log_->Warnf("Invalid model reference %q: %v", model, err);
    return http::Error(w, "Invalid model reference", 400);
  }
  if (errors::Is(err, registry::ErrUnauthorized)) {
    log_->Warnf("Unauthorized to pull model %q: %v", model, err);
    return http::Error(w, "Unauthorized", 401);
  }
  if (errors::Is(err, registry::ErrModelNotFound)) {
    log_->Warnf("Failed to pull model %q: %v", model, err);
    return http::Error(w, "Model not found", 404);
  }
  if (errors::Is(err, distribution::ErrUnsupportedFormat)) {
    log_->Warnf("Unsupported model format for %q: %v", model, err);
    return http::Error(w, distribution::ErrUnsupportedFormat.Message(), 415);
  }
  // Errors with no mapping above reach the client with their whole message.
  http::Error(w, err.Message(), 500);
}

void Manager::handleLoadModel(http::ResponseWriter& w, http::Request& r) {
  if (!distributionClient_) return http::Error(w, kUnavailable, 503);
  // The server sniffs no content type, so the success line's type is set here.
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  http::ResponseBodyWriter out(w);
  // The success text is written through out during the call, so the returned ID is not used; only
  // a failure needs handling here.
  auto id = distributionClient_->LoadModel(*r.body, &out);
  if (!id) http::Error(w, id.error().Message(), 500);
}

void Manager::handleGetModels(http::ResponseWriter& w, http::Request&) {
  if (!distributionClient_) return http::Error(w, kUnavailable, 503);
  auto list = distributionClient_->ListModels();
  if (!list) return http::Error(w, list.error().Message(), 500);
  // The records are completed before the first byte is sent, so one model that cannot be converted
  // turns the whole listing into a 500 instead of a cut-off list.
  std::vector<Model> records;
  records.reserve(list->size());
  for (const auto& m : *list) {
    auto rec = ToModel(*m);
    if (!rec) return http::Error(w, rec.error().Message(), 500);
    records.push_back(std::move(*rec));
  }
  if (auto st = WriteJSONReply(w, records); !st)
    log_->Warnln("Error while encoding model listing response:", st.error());
}

// Looks the model up in the local store, or in the registry when the remote parameter is true.
// Both ways end in rec, so one block below handles the failures and the reply.
void Manager::handleGetModel(http::ResponseWriter& w, http::Request& r) {
  std::string model = NormalizeModelName(r.PathValue("name"));
  bool remote = BoolQuery(r, "remote", *log_, "Error while parsing remote query parameter:");

  // Starts as a failure, so a local lookup without a distribution client falls through to the
  // error reply. The remote way does not need that client and works without it.
  errors::Result<Model> rec = errors::Fail(ErrDistributionUnavailable);
  if (!remote) {
    if (distributionClient_) {
      auto m = GetModel(model);
      rec = m ? ToModel(**m) : errors::Fail(m.error());
    }
  } else {
    log_->Infoln("Getting remote model:", model);
    // A lambda lets each step return its own error straight into rec. ID, descriptor and
    // configuration are fetched in turn, and out is filled once all three have succeeded.
    rec = [&]() -> errors::Result<Model> {
      auto a = registryClient_.Model(r.context, model);
      if (!a) return errors::Fail(a.error());
      auto id = (*a)->ID();
      if (!id) return errors::Fail(id.error());
      auto desc = (*a)->Descriptor();
      if (!desc) return errors::Fail(desc.error());
      auto cfg = (*a)->Config();
      if (!cfg) return errors::Fail(cfg.error());
      Model out;
      out.ID = *id;
      out.Created = CreatedSeconds(*desc);
      out.Config = *cfg;
      return out;
    }();
  }
  if (!rec) {
    const errors::Error& err = rec.error();
    // The local store and the registry have separate "not found" errors; either one may be in rec,
    // depending on the way taken above.
    int code = errors::Is(err, store::ErrModelNotFound) || errors::Is(err, registry::ErrModelNotFound) ? 404 : 500;
    return http::Error(w, err.Message(), code);
  }
  if (auto st = WriteJSONReply(w, *rec); !st) log_->Warnln("Error while encoding model response:", st.error());
}

void Manager::handleDeleteModel(http::ResponseWriter& w, http::Request& r) {
  if (!distributionClient_) return http::Error(w, kUnavailable, 503);
  std::string model = NormalizeModelName(r.PathValue("name"));
  // A value that is no boolean counts as false, so a mistyped force leads to an unforced delete
  // and not to a 400.
  bool force = BoolQuery(r, "force", *log_, "Error while parsing force query parameter:");
  auto resp = distributionClient_->DeleteModel(model, force);
  if (!resp) {
    const errors::Error& err = resp.error();
    // A missing model and a conflict are answered without a log line; only unexpected failures are
    // logged.
    if (errors::Is(err, store::ErrModelNotFound)) return http::Error(w, err.Message(), 404);
    if (errors::Is(err, distribution::ErrConflict)) return http::Error(w, err.Message(), 409);
    log_->Warnln("Error while deleting model:", err);
    return http::Error(w, err.Message(), 500);
  }
  json::Writer jw;
  distribution::WriteDeleteModelResponse(jw, *resp);
  // Checked before the headers are set or the body is written, so an encoding failure can still be
  // answered with a 500.
  if (auto st = jw.Status(); !st) return http::Error(w, strfmt::Sprintf("error writing response: %v", st.error()), 500);
  w.Headers().Set("Content-Type", "application/json");
  std::string body = jw.Take();
  body.push_back('\n');
  if (auto n = w.Write(body); !n) http::Error(w, strfmt::Sprintf("error writing response: %v", n.error()), 500);
}

void Manager::handleOpenAIGetModels(http::ResponseWriter& w, http::Request&) {
  if (!distributionClient_) return http::Error(w, kUnavailable, 503);
  auto list = distributionClient_->ListModels();
  if (!list) return http::Error(w, list.error().Message(), 500);
  // Converts the list as a whole, so a failure for the list gives a 500 before anything is
  // written.
  auto out = ToOpenAIList(*list);
  if (!out) return http::Error(w, out.error().Message(), 500);
  if (auto st = WriteJSONReply(w, *out); !st)
    log_->Warnln("Error while encoding OpenAI model listing response:", st.error());
}

void Manager::handleOpenAIGetModel(http::ResponseWriter& w, http::Request& r) {
  if (!distributionClient_) return http::Error(w, kUnavailable, 503);
  auto m = GetModel(NormalizeModelName(r.PathValue("name")));
  if (!m) return http::Error(w, m.error().Message(), errors::Is(m.error(), store::ErrModelNotFound) ? 404 : 500);
  auto out = ToOpenAI(**m);
  if (!out) return http::Error(w, out.error().Message(), 500);
  if (auto st = WriteJSONReply(w, *out); !st) log_->Warnln("Error while encoding OpenAI model response:", st.error());
}

// Splits the path value into model and action at the last slash, because model names contain
// slashes themselves. "ai/smollm2/tag" gives the model "ai/smollm2" and the action "tag".
void Manager::handleModelAction(http::ResponseWriter& w, http::Request& r) {
  std::string v = r.PathValue("nameAndAction");
  std::string model;
  // Without a slash the whole value is the action and the model stays empty. With a trailing slash
  // the action is empty and ends in the 404 below.
  std::string action = v;
  if (size_t slash = v.rfind('/'); slash != std::string::npos) {
    model = v.substr(0, slash + 1);
    while (!model.empty() && model.back() == '/') model.pop_back();
    // Normalised once here, after trailing slashes are stripped, so the tag and push handlers take
    // the name as it comes.
    model = NormalizeModelName(model);
    action = v.substr(slash + 1);
  }
  if (action == "tag") return handleTagModel(w, r, model);
  if (action == "push") return handlePushModel(w, r, model);
  http::Error(w, strfmt::Sprintf("unknown action %q", action), 404);
}

// Gives an existing model a further name built from the two query parameters: repo "ai/x" and tag
// "v1" make "ai/x:v1". Both must be non-empty, as either one missing would leave a target with
// nothing on one side of the colon.
void Manager::handleTagModel(http::ResponseWriter& w, http::Request& r, const std::string& model) {
  if (!distributionClient_) return http::Error(w, kUnavailable, 503);
  std::string repo = r.Query("repo");
  std::string tag = r.Query("tag");
  if (repo.empty() || tag.empty()) return http::Error(w, "missing repo or tag query parameter", 400);
  std::string target = repo + ":" + tag;
  if (auto st = distributionClient_->Tag(model, target); !st) {
    const errors::Error& err = st.error();
    log_->Warnf("Failed to apply tag %q to model %q: %v", target, model, err);
    return http::Error(w, err.Message(), errors::Is(err, store::ErrModelNotFound) ? 404 : 500);
  }
  // The order matters: the header must be set before WriteHeader sends the status, and the text
  // follows. By then the 201 is out, so a failed write could not change the answer and its result
  // is dropped.
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(201);
  (void)w.Write(strfmt::Sprintf("Model %q tagged successfully with %q", model, target));
}

// Sends a model to its registry. As with a pull, PushModel writes the successful reply through w,
// and only failures are answered here.
void Manager::handlePushModel(http::ResponseWriter& w, http::Request& r, const std::string& model) {
  if (!distributionClient_) return http::Error(w, kUnavailable, 503);
  auto st = PushModel(model, r, w);
  if (st) return;
  const errors::Error& err = st.error();
  if (errors::Is(err, distribution::ErrInvalidReference)) {
    log_->Warnf("Invalid model reference %q: %v", model, err);
    return http::Error(w, "Invalid model reference", 400);
  }
  // Matches the local store's error, since the model to be pushed must exist here first; a pull
  // matches the registry's error instead.
  if (errors::Is(err, store::ErrModelNotFound)) {
    log_->Warnf("Failed to push model %q: %v", model, err);
    return http::Error(w, "Model not found", 404);
  }
  if (errors::Is(err, registry::ErrUnauthorized)) {
    log_->Warnf("Unauthorized to push model %q: %v", model, err);
    return http::Error(w, "Unauthorized", 401);
  }
  http::Error(w, err.Message(), 500);
}

}  // namespace models
