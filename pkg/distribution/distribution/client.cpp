/*
 * Moves models between registries, tar streams and one local store, and serves lookups, tags and
 * deletions from that store. NewClient lays the options over the defaults, opens the store and
 * builds a Client around it. Pulls and loads take holds on blob digests before writing and drop
 * them once the model is stored; deletes and resets go through BlobHolds::Exclusive, which waits
 * for such holds, so holds_ keeps the two sides apart. A progress line that cannot be written is
 * logged as a warning and leaves the result as it is.
 */
#include "pkg/distribution/distribution/client.h"

#include <variant>

#include "pkg/distribution/internal/progress/progress.h"
#include "pkg/distribution/internal/utils/utils.h"
#include "pkg/distribution/reference/reference.h"
#include "pkg/distribution/tarball/reader.h"
#include "pkg/strfmt/strfmt.h"

namespace distribution {

const errors::Error ErrUnsupportedMediaType =
    errors::New("client supports only models of type \"" + std::string(types::kMediaTypeModelConfigV01) +
                "\" and older - try upgrading");
const errors::Error ErrConflict = errors::New("resource conflict");
const errors::Error ErrUnsupportedFormat =
    errors::New("safetensors models are not currently supported - this runner only supports GGUF format models");

namespace {

using utils::SanitizeForLog;

bool IsDigestReference(std::string_view ref) {
  auto parsed = reference::Parse(ref);
  return parsed && std::holds_alternative<reference::DigestRef>(*parsed);
}

// The blobs a model is made of: its layers, then its config.
std::vector<std::string> BlobsOf(const oci::Manifest& m) {
  // Both pull and delete build their keys here, so a hold taken by one is found by the other. A
  // digest listed twice appears twice, which Take and Release count up and down alike.
  std::vector<std::string> out;
  for (const auto& l : m.layers) out.push_back(l.digest.String());
  out.push_back(m.config.digest.String());
  return out;
}

// An error that reads as err and also matches extra, for failures whose
// cause the service must recognise but that carry no such value themselves.
errors::Error AlsoMatching(const errors::Error& err, const errors::Error& extra) {
  return errors::WithCauses(err.Message(), {err, extra});
}

}  // namespace

void WriteDeleteModelResponse(json::Writer& w, const DeleteModelResponse& r) {
  w.BeginArray();
  for (const auto& a : r) {
    w.BeginObject();
    if (a.Untagged) {
      w.Key("Untagged");
      w.String(*a.Untagged);
    }
    if (a.Deleted) {
      w.Key("Deleted");
      w.String(*a.Deleted);
    }
    w.EndObject();
  }
  w.EndArray();
}

Option WithStoreRootPath(std::string path) {
  return [path = std::move(path)](Options& o) {
    if (!path.empty()) o.storeRootPath = path;
  };
}

Option WithLogger(std::shared_ptr<logging::Logger> logger) {
  return [logger = std::move(logger)](Options& o) {
    if (logger) o.logger = logger;
  };
}

Option WithTransport(std::shared_ptr<http::Transport> transport) {
  return [transport = std::move(transport)](Options& o) {
    if (transport) o.transport = transport;
  };
}

Option WithUserAgent(std::string user_agent) {
  return [user_agent = std::move(user_agent)](Options& o) {
    if (!user_agent.empty()) o.userAgent = user_agent;
  };
}

// The media type comes from the manifest and is tested before the config is read, so a model of a
// foreign type is refused without a call to Config.
errors::Status checkCompat(const types::ModelArtifact& artifact) {
  auto manifest = artifact.Manifest();
  if (!manifest) return errors::Fail(manifest.error());
  if (manifest->config.media_type != types::kMediaTypeModelConfigV01) {
    return errors::Fail(
        strfmt::Errorf("config type %q is unsupported: %w", manifest->config.media_type, ErrUnsupportedMediaType));
  }
  auto config = artifact.Config();
  if (!config) return errors::Fail(strfmt::Errorf("reading model config: %w", config.error()));
  if (config->format == types::kFormatSafetensors) return errors::Fail(ErrUnsupportedFormat);
  return {};
}

errors::Result<std::unique_ptr<Client>> NewClient(std::vector<Option> opts) {
  Options o;
  o.logger = logging::Default()->WithFields({});
  o.transport = registry::DefaultTransport();
  o.userAgent = std::string(kDefaultUserAgent);
  // Later options override earlier ones. An empty std::function is skipped, as calling it would
  // throw.
  for (auto& opt : opts)
    if (opt) opt(o);
  if (o.storeRootPath.empty()) return errors::Fail(errors::New("store root path is required"));

  auto s = store::LocalStore::New(o.storeRootPath);  // fails as "initializing store: %w"
  if (!s) return errors::Fail(s.error());
  std::vector<registry::ClientOption> reg_opts{registry::WithTransport(o.transport),
                                               registry::WithUserAgent(o.userAgent)};
  o.logger->Infoln("Successfully initialized store");
  registry::Client reg = registry::NewClient(std::move(reg_opts));
  return std::unique_ptr<Client>(new Client(std::move(*s), o.logger, std::move(reg)));
}

// Holds.

Client::BlobHolds::Hold& Client::BlobHolds::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // The hold being replaced gives up its digests first; otherwise their counts would never reach
    // zero and a deletion waiting for them would not go on.
    Release();
    owner_ = o.owner_;
    digests_ = std::move(o.digests_);
    o.owner_ = nullptr;
  }
  return *this;
}

// May be called again: a null owner makes it do nothing, which the destructor relies on after the
// explicit Release in PullModel.
void Client::BlobHolds::Hold::Release() {
  if (owner_) owner_->Release(digests_);
  owner_ = nullptr;
  digests_.clear();
}

Client::BlobHolds::Hold Client::BlobHolds::Take(std::vector<std::string> digests) {
  std::lock_guard lk(mu_);
  // Counts holders instead of marking digests. With two pulls over one layer the count is 2, and
  // the first to finish brings it to 1, so the blob stays held for the second.
  for (const auto& d : digests) ++held_[d];
  return Hold(this, std::move(digests));
}

void Client::BlobHolds::Release(const std::vector<std::string>& digests) {
  {
    std::lock_guard lk(mu_);
    for (const auto& d : digests) {
      auto it = held_.find(d);
      // A count of zero removes the entry, since Exclusive tests for presence in the map and for
      // an empty map, not for values.
      if (it != held_.end() && --it->second == 0) held_.erase(it);
    }
  }
  // Wakes all waiters, because they may wait for different digests and a single wake-up could go
  // to one that still cannot run.
  cv_.notify_all();
}

// Pull.

errors::Status Client::PullModel(const ctx::Context& c, std::string_view ref, io::Writer* progress) {
  const std::string safe_ref = SanitizeForLog(ref);
  log_->Infoln("Starting model pull:", safe_ref);

  auto remote = registry_.Model(c, ref);
  if (!remote) return errors::Fail(strfmt::Errorf("reading model from registry: %w", remote.error()));
  const types::ModelArtifact& artifact = **remote;
  if (auto st = checkCompat(artifact); !st) return st;

  auto remote_digest = artifact.Digest();
  if (!remote_digest) {
    log_->Errorln("Failed to get remote image digest:", remote_digest.error());
    return errors::Fail(strfmt::Errorf("getting remote image digest: %w", remote_digest.error()));
  }
  const std::string digest_text = strfmt::Sprintf("%s:%s", remote_digest->algorithm, remote_digest->hex);
  log_->Infoln("Remote model digest:", digest_text);

  // A digest reference names the model and is no tag: the model is stored
  // (or found) and nothing is tagged.
  std::vector<std::string> tags;
  if (!IsDigestReference(ref)) tags.emplace_back(ref);

  // Looked up by the remote digest and not by the tag. If the registry has moved ai/x:latest to
  // new content, the old local copy does not match and the new model is downloaded.
  auto cached = store_->Read(digest_text);
  if (!cached) {
    log_->Infoln("Model not found in local store, pulling from remote:", safe_ref);
    auto manifest = artifact.Manifest();
    if (!manifest) return errors::Fail(strfmt::Errorf("reading manifest: %w", manifest.error()));
    // Taken before Write starts, so no deletion can slip in between the store finding a shared
    // blob present and the model being written. An error return drops it through the destructor.
    auto hold = holds_.Take(BlobsOf(*manifest));
    if (auto st = store_->Write(artifact, tags, progress); !st) {
      if (auto w = progress::WriteError(progress, strfmt::Sprintf("Error: %s", st.error().Message())); !w) {
        log_->Warnf("Failed to write error message: %v", w.error());
      }
      return errors::Fail(strfmt::Errorf("writing image to store: %w", st.error()));
    }
    // Released before the progress line, so a slow reader of that line does not keep a deletion
    // waiting.
    hold.Release();
    if (auto w = progress::WriteSuccess(progress, "Model pulled successfully"); !w) {
      log_->Warnf("Failed to write success message: %v", w.error());
    }
    return {};
  }

  log_->Infoln("Model found in local store:", safe_ref);
  // The config is needed for the size in the success line, yet it is read before tagging: if it
  // cannot be read, the call fails with no tag added.
  auto config = (*cached)->Config();
  if (!config) return errors::Fail(strfmt::Errorf("getting cached model config: %w", config.error()));
  // Tagged before the success line, so that a failure is never reported
  // after a success.
  if (!tags.empty()) {
    if (auto st = store_->AddTags(digest_text, tags); !st) {
      return errors::Fail(strfmt::Errorf("tagging model: %w", st.error()));
    }
  }
  if (auto w = progress::WriteSuccess(progress, strfmt::Sprintf("Using cached model: %s", config->size)); !w) {
    log_->Warnf("Writing progress: %v", w.error());
  }
  return {};
}

// Load.

errors::Result<std::string> Client::LoadModel(io::Reader& stream, io::Writer* progress) {
  log_->Infoln("Starting model load");
  tarball::Reader tr(stream);
  // Every blob stored so far stays held until the manifest is in.
  std::vector<BlobHolds::Hold> holds;
  auto interrupted = [&](const errors::Error& err) -> errors::Result<std::string> {
    log_->Infof("Model load interrupted (likely cancelled): %s", SanitizeForLog(err.Message()));
    return errors::Fail(strfmt::Errorf("model load interrupted: %w", err));
  };
  for (;;) {
    auto d = tr.Next();
    if (!d) {
      // ErrEOF is the regular end of the blobs and leads on to the manifest. ErrUnexpectedEOF,
      // even when wrapped, means the stream was cut; other errors are read failures.
      if (d.error().SameAs(io::ErrEOF)) break;
      if (errors::Is(d.error(), io::ErrUnexpectedEOF)) return interrupted(d.error());
      return errors::Fail(strfmt::Errorf("reading blob from stream: %w", d.error()));
    }
    const std::string name = d->String();
    log_->Infoln("Loading blob:", SanitizeForLog(name));
    // Held before it is written, because this load's manifest is not stored yet and deleting
    // another model that shares the blob could take it away. An early return destroys the vector
    // and drops the holds.
    holds.push_back(holds_.Take({name}));
    if (auto st = store_->WriteBlob(*d, tr); !st) {
      auto err = strfmt::Errorf("writing blob: %w", st.error());
      // The stream ended inside the blob's contents: the load was cut off.
      if (errors::Is(st.error(), io::ErrUnexpectedEOF)) return interrupted(err);
      return errors::Fail(err);
    }
    log_->Infoln("Loaded blob:", SanitizeForLog(name));
  }

  // Asked for after the loop has used up the stream; without a manifest the load fails here, after
  // its blobs were written.
  auto manifest = tr.Manifest();
  if (!manifest) return errors::Fail(strfmt::Errorf("read manifest: %w", manifest.error()));
  const auto& [raw, id] = *manifest;
  const std::string id_text = id.String();
  log_->Infoln("Loading manifest:", id_text);
  if (auto st = store_->WriteManifest(id, raw); !st) {
    return errors::Fail(strfmt::Errorf("write manifest: %w", st.error()));
  }
  // Dropped only now that the manifest is stored; any earlier, a deletion could run between the
  // last blob and the manifest.
  holds.clear();
  log_->Infoln("Loaded model with ID:", id_text);
  if (auto w = progress::WriteSuccess(progress, "Model loaded successfully"); !w) {
    log_->Warnf("Failed to write success message: %v", w.error());
  }
  return id_text;
}

// Lookups.

errors::Result<std::vector<std::shared_ptr<types::Model>>> Client::ListModels() {
  log_->Infoln("Listing available models");
  auto entries = store_->List();
  if (!entries) {
    log_->Errorln("Failed to list models:", entries.error());
    return errors::Fail(strfmt::Errorf("listing models: %w", entries.error()));
  }
  std::vector<std::shared_ptr<types::Model>> models;
  // Each model is read on its own by its ID. One that fails is logged and skipped, so it does not
  // hide the rest, and the count logged below leaves it out.
  for (const auto& e : *entries) {
    auto m = store_->Read(e.id);
    if (!m) {
      log_->Warnf("Failed to read model with ID %s: %v", e.id, m.error());
      continue;
    }
    models.push_back(std::move(*m));
  }
  log_->Infoln("Successfully listed models, count:", models.size());
  return models;
}

errors::Result<std::shared_ptr<types::Model>> Client::GetModel(std::string_view ref) {
  const std::string safe_ref = SanitizeForLog(ref);
  log_->Infoln("Getting model by reference:", safe_ref);
  auto m = store_->Read(ref);
  if (!m) {
    log_->Errorln("Failed to get model:", m.error(), "reference:", safe_ref);
    return errors::Fail(strfmt::Errorf("get model '%q': %w", ref, m.error()));
  }
  return std::shared_ptr<types::Model>(std::move(*m));
}

errors::Result<bool> Client::IsModelInStore(std::string_view ref) {
  log_->Infoln("Checking model by reference:", SanitizeForLog(ref));
  auto m = store_->Read(ref);
  if (m) return true;
  // Only a missing model turns into false. Other read errors are passed on, so a model that is
  // present but unreadable is not reported as absent.
  if (errors::Is(m.error(), store::ErrModelNotFound)) return false;
  return errors::Fail(m.error());
}

// Delete and tag.

errors::Result<DeleteModelResponse> Client::DeleteModel(std::string_view ref, bool force) {
  auto m = store_->Read(ref);
  if (!m) return errors::Fail(m.error());
  auto id = (*m)->ID();
  if (!id) return errors::Fail(strfmt::Errorf("getting model ID: %w", id.error()));
  // Taken before any untagging. A delete by tag sees size 1 for a model with one tag and goes on
  // to remove the model; with two tags it stops after the untag.
  const std::vector<std::string> tags = (*m)->Tags();

  // A digest reference to the model names it as its ID does.
  bool by_id = ref == *id;
  if (!by_id) {
    auto parsed = reference::Parse(ref);
    if (parsed) {
      // A ref such as ai/any@sha256:... counts by its digest alone; the name before the @ is not
      // compared.
      if (const auto* d = std::get_if<reference::DigestRef>(&*parsed)) by_id = d->digest == *id;
    }
  }

  DeleteModelResponse resp;
  if (!by_id) {
    log_->Infoln("Untagging model:", ref);
    auto removed = store_->RemoveTags({std::string(ref)});
    if (!removed) {
      log_->Errorln("Failed to untag model:", removed.error(), "tag:", ref);
      return errors::Fail(strfmt::Errorf("untagging model: %w", removed.error()));
    }
    for (auto& name : *removed) resp.push_back(DeleteModelAction{std::move(name), std::nullopt});
    // force is not looked at here: a delete by tag of a model with several tags only untags.
    if (tags.size() > 1) return resp;
  }

  if (tags.size() < 2 || force) {
    log_->Infoln("Deleting model:", *id);
    auto manifest = (*m)->Manifest();
    if (!manifest) return errors::Fail(strfmt::Errorf("reading manifest: %w", manifest.error()));
    // Delete runs while the holds mutex is locked, so it must not take or release a hold, which
    // would deadlock. It gets the ID, as a tag given in ref has been removed by now.
    auto deleted = holds_.Exclusive(BlobsOf(*manifest), [&] { return store_->Delete(*id); });
    if (!deleted) {
      log_->Errorln("Failed to delete model:", deleted.error(), "tag:", ref);
      return errors::Fail(strfmt::Errorf("deleting model: %w", deleted.error()));
    }
    log_->Infoln("Successfully deleted model:", ref);
    // The second member lists the tags that went with the model: a forced delete by ID of a model
    // tagged a and b replies Untagged a, Untagged b, Deleted. A tag removed above is not reported
    // twice.
    for (auto& t : deleted->second) resp.push_back(DeleteModelAction{std::move(t), std::nullopt});
    resp.push_back(DeleteModelAction{std::nullopt, std::move(deleted->first)});
    return resp;
  }

  // Reached only by ID or digest reference, with two or more tags and no force; nothing has been
  // changed yet.
  return errors::Fail(strfmt::Errorf("unable to delete %q (must be forced) due to multiple tag references: %w", ref,
                                     ErrConflict));
}

errors::Status Client::Tag(std::string_view source, std::string_view target) {
  log_->Infoln("Tagging model, source:", SanitizeForLog(source), "target:", SanitizeForLog(target));
  return store_->AddTags(source, {std::string(target)});
}

// Push.

errors::Status Client::PushModel(const ctx::Context& c, std::string_view ref, io::Writer* progress) {
  // Comes before the store lookup, so a reference that is no tag is reported as invalid even if it
  // names a stored model.
  auto target = registry_.NewTarget(ref);
  if (!target) {
    // Not a tag: the reference itself is what is wrong.
    return errors::Fail(AlsoMatching(strfmt::Errorf("new tag: %w", target.error()), ErrInvalidReference));
  }
  auto m = store_->Read(ref);
  if (!m) return errors::Fail(strfmt::Errorf("reading model: %w", m.error()));
  log_->Infoln("Pushing model:", ref);
  if (auto st = target->Write(c, **m, progress); !st) {
    log_->Errorln("Failed to push image:", st.error(), "reference:", ref);
    if (auto w = progress::WriteError(progress, strfmt::Sprintf("Error: %s", st.error().Message())); !w) {
      log_->Warnf("Failed to write error message: %v", w.error());
    }
    errors::Error err = strfmt::Errorf("pushing image: %w", st.error());
    // A registry that refused the credentials: the same condition as a
    // refused pull.
    if (registry::Classify(st.error()).code == "UNAUTHORIZED") err = AlsoMatching(err, registry::ErrUnauthorized);
    return errors::Fail(err);
  }
  log_->Infoln("Successfully pushed model:", ref);
  if (auto w = progress::WriteSuccess(progress, "Model pushed successfully"); !w) {
    log_->Warnf("Failed to write success message: %v", w.error());
  }
  return {};
}

// Store.

errors::Status Client::ResetStore() {
  log_->Infoln("Resetting store");
  // An empty list makes Exclusive wait until nothing at all is held. A load keeps its holds from
  // its first blob to its manifest, so a reset waits for it to end.
  auto st = holds_.Exclusive({}, [&] { return store_->Reset(); });
  if (!st) {
    log_->Errorln("Failed to reset store:", st.error());
    return errors::Fail(strfmt::Errorf("resetting store: %w", st.error()));
  }
  return {};
}

errors::Result<std::shared_ptr<types::ModelBundle>> Client::GetBundle(std::string_view ref) {
  return store_->BundleForModel(ref);
}

std::string Client::GetStorePath() const { return store_->RootPath(); }

}  // namespace distribution
