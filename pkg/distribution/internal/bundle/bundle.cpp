/*
 * Turns a stored model into a directory an inference server can use, and reads such a directory
 * back. Unpack links the weights and optional single files, extracts archive layers over them, and
 * writes the runtime config last; Parse rediscovers the same pieces from the file names. Since the
 * config is the final step, a bundle whose preparation stopped early has no config and Parse
 * rejects it. Links share their data with the store's blobs, so extraction removes an existing
 * name before creating a file there. Both archive routes pass through ExtractTarArchiveFromReader,
 * which checks each entry name before touching the disk.
 */
#include "pkg/distribution/internal/bundle/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "pkg/distribution/internal/fsutil/fsutil.h"
#include "pkg/distribution/internal/partial/partial.h"
#include "pkg/distribution/internal/tar/tar.h"
#include "pkg/json/reader.h"
#include "pkg/json/writer.h"
#include "pkg/strfmt/strfmt.h"

namespace bundle {

namespace {

// Unpack and Parse both build their paths from these two names, so changing either makes existing
// bundles unreadable to Parse.
constexpr std::string_view kModelDir = "model";
constexpr std::string_view kConfigFile = "config.json";

// A hard link needs source and destination on the same file system and fails if the destination
// exists, so Unpack cannot be repeated over its own output. Only an interrupted call is retried.
errors::Status Link(const std::string& src, const std::string& dst) {
  for (;;) {
    if (::link(src.c_str(), dst.c_str()) == 0) return {};
    if (errno != EINTR) return errors::Fail(io::FromErrno("link " + src + " " + dst, errno));
  }
}

// Links paths into modelDir as name (one) or name-%05d-of-%05d (several);
// returns the name of the first.
errors::Result<std::string> LinkWeights(const std::vector<std::string>& paths, const std::string& model_dir,
                                        std::string_view ext) {
  // A lone file gets the plain name, such as "model.gguf", which FindWeights looks for first.
  if (paths.size() == 1) {
    std::string name = "model." + std::string(ext);
    if (auto st = Link(paths[0], model_dir + "/" + name); !st) return errors::Fail(st.error());
    return name;
  }
  std::string first;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Numbering starts at 1: three GGUF paths become model-00001-of-00003.gguf to
    // model-00003-of-00003.gguf, in the order given. FindWeights depends on this exact pattern.
    std::string name = strfmt::Sprintf("model-%05d-of-%05d.", i + 1, paths.size()) + std::string(ext);
    if (auto st = Link(paths[i], model_dir + "/" + name); !st) return errors::Fail(st.error());
    if (i == 0) first = name;
  }
  return first;
}

// Works on the text of the path only: the path need not exist, and a relative one is taken from
// the current directory.
errors::Result<std::string> AbsPath(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return errors::Fail(io::FromErrno("abs " + p, ec.value()));
  return fsutil::CleanPath(abs.string());
}

// Compares cleaned absolute paths. With base "/b", the name "a/../c" becomes "/b/c" and passes,
// while "../x" becomes "/x" and fails. An absolute name is joined below base, so "/etc/x" is
// treated as "/b/etc/x".
errors::Status ValidatePathWithinDirectory(const std::string& base, const std::string& name) {
  auto abs_base = AbsPath(base);
  if (!abs_base) return errors::Fail(strfmt::Errorf("get absolute base directory path: %w", abs_base.error()));
  auto target = AbsPath(fsutil::Join({*abs_base, name}));
  if (!target) return errors::Fail(strfmt::Errorf("get absolute target path: %w", target.error()));
  // The relative path from base to target, both clean and absolute.
  std::string rel;
  // An entry naming the base itself, such as "./", is allowed.
  if (*target == *abs_base) {
    rel = ".";
  } else if (abs_base->size() < target->size() && target->compare(0, abs_base->size(), *abs_base) == 0 &&
             ((*target)[abs_base->size()] == '/' || *abs_base == "/")) {
    // The character after the prefix must be a slash, so "/bc" does not count as inside "/b". A
    // base of "/" already ends in its separator, so no extra character is skipped for it.
    rel = target->substr(abs_base->size() + (*abs_base == "/" ? 0 : 1));
  } else {
    rel = "..";  // outside base
  }
  std::string clean = fsutil::CleanPath(rel);
  if (rel.empty() || rel.front() == '/' || clean == ".." || clean.rfind("../", 0) == 0) {
    return errors::Fail(strfmt::Errorf("invalid entry %q: path attempts to escape destination directory", name));
  }
  return {};
}

// Writes one archive entry as a new file, creating missing parents with mode 0755 because an
// archive need not list its directories first.
errors::Status ExtractFile(io::Reader& contents, const std::string& target, mode_t mode) {
  std::string parent = target.substr(0, target.rfind('/'));
  if (auto st = fsutil::MkdirAll(parent.empty() ? "/" : parent, 0755); !st) {
    return errors::Fail(strfmt::Errorf("create parent directory: %w", st.error()));
  }
  // Replace, never write through: the name may be a hard link to a blob.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    // A missing file is the normal case. The errors unlink gives for a directory are let through
    // too; the exclusive open below then fails because the name is still taken.
    return errors::Fail(strfmt::Errorf("create file: %w", io::FromErrno("unlink " + target, errno)));
  }
  // O_EXCL guarantees a newly created file, so the bytes cannot reach a blob through an existing
  // link. The mode is still reduced by the umask.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errors::Fail(strfmt::Errorf("create file: %w", io::FromErrno("open " + target, errno)));
  io::FdWriter out(fd);
  auto n = io::Copy(out, contents);
  ::close(fd);
  if (!n) return errors::Fail(strfmt::Errorf("write file contents: %w", n.error()));
  return {};
}

// The status is kept until the file is closed, so the file is closed on failure as well.
errors::Status ExtractTarArchive(const std::string& path, const std::string& dest) {
  auto f = partial::OpenFile(path);
  if (!f) return errors::Fail(strfmt::Errorf("open tar archive: %w", f.error()));
  auto st = ExtractTarArchiveFromReader(**f, dest);
  (*f)->Close();
  return st;
}

// Names in the "model" directory, sorted; none when it cannot be listed.
std::vector<std::string> ListNames(const std::string& dir) {
  // The result includes "." and "..", which Matching drops through its leading-dot test. Sorting
  // is required by the binary search in Has, and makes the first match independent of directory
  // order.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The glob "[^.]*<suffix>".
std::vector<std::string> Matching(const std::vector<std::string>& names, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // The strict size comparison demands at least one character before the suffix, so n[0] is
    // valid and a file named just ".gguf" is not matched.
    if (n.size() > suffix.size() && n[0] != '.' && n.ends_with(suffix)) out.push_back(n);
  }
  return out;
}

// Requires names to be sorted, as ListNames leaves them.
bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// The weights file a server starts with. The names Unpack links come before
// anything an archive layer may have added beside them.
std::string FindWeights(const std::vector<std::string>& names, std::string_view ext) {
  // Tries three forms in order: the single file, the first shard of a numbered set, then the
  // alphabetically first file with the extension. Returns an empty string if none is present.
  std::string single = "model." + std::string(ext);
  if (Has(names, single)) return single;
  for (const auto& n : names) {
    // model-00001-of-NNNNN.<ext>
    std::string_view v(n);
    // The prefix is 15 characters long, so positions 15 to 19 hold the shard total. For
    // "model-00001-of-00003.gguf" the length must be 15 + 5 + 1 + 4 = 25. Checking the length
    // before the digits keeps the iterators within the name.
    if (v.starts_with("model-00001-of-") && v.ends_with("." + std::string(ext)) &&
        v.size() == std::string_view("model-00001-of-").size() + 5 + 1 + ext.size() &&
        std::all_of(v.begin() + 15, v.begin() + 20, [](char c) { return c >= '0' && c <= '9'; })) {
      return n;
    }
  }
  auto any = Matching(names, "." + std::string(ext));
  return any.empty() ? std::string() : any[0];
}

}  // namespace

std::string Bundle::PathOf(const std::string& name) const {
  // An empty name marks a part the bundle lacks; returning "" keeps callers from receiving the
  // path of the model directory instead.
  if (name.empty()) return "";
  return fsutil::Join({dir_, kModelDir, name});
}

// Entries are handled as they are read, so a failure part-way leaves the earlier ones on disk.
errors::Status ExtractTarArchiveFromReader(io::Reader& r, const std::string& dest) {
  auto abs = AbsPath(dest);
  if (!abs) return errors::Fail(strfmt::Errorf("get absolute destination path: %w", abs.error()));
  tar::Reader tr(r);
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      // End of the archive is the only successful way out of the loop; other header errors fail
      // the call.
      if (errors::Is(h.error(), io::ErrEOF)) return {};
      return errors::Fail(strfmt::Errorf("read tar header: %w", h.error()));
    }
    // Runs for every entry, including kinds that are skipped below, so one escaping name fails the
    // whole archive.
    if (auto st = ValidatePathWithinDirectory(*abs, h->name); !st) return st;
    std::string target = fsutil::Join({*abs, h->name});
    // Keeps only the permission bits, dropping set-user-ID, set-group-ID and sticky.
    mode_t mode = static_cast<mode_t>(h->mode & 0777);
    if (h->typeflag == tar::kTypeReg) {
      // The tar reader itself serves as the source of the current entry's contents, so they must
      // be consumed before the next call to Next.
      if (auto st = ExtractFile(tr, target, mode); !st) {
        return errors::Fail(strfmt::Errorf("extract file %s: %w", target, st.error()));
      }
    } else if (h->typeflag == tar::kTypeDir) {
      if (auto st = fsutil::MkdirAll(target, mode); !st) {
        return errors::Fail(strfmt::Errorf("create directory %s: %w", target, st.error()));
      }
    }
  }
}

// Any error return leaves what was already linked or extracted in dir; cleaning up is up to the
// caller.
errors::Result<Bundle> Unpack(const std::string& dir, const types::Model& model) {
  Bundle b;
  b.dir_ = dir;
  std::string model_dir = fsutil::Join({dir, kModelDir});
  if (auto st = fsutil::MkdirAll(model_dir, 0755); !st) {
    return errors::Fail(strfmt::Errorf("create model directory: %w", st.error()));
  }

  auto gguf = model.GGUFPaths();
  auto safetensors = model.SafetensorsPaths();
  // GGUF wins when both kinds are present. A failed GGUF lookup is treated like an empty one and
  // falls through to safetensors.
  if (gguf && !gguf->empty()) {
    auto name = LinkWeights(*gguf, model_dir, "gguf");
    if (!name) return errors::Fail(strfmt::Errorf("unpack GGUF files: %w", name.error()));
    b.gguf_file_ = *name;
  } else if (safetensors && !safetensors->empty()) {
    auto name = LinkWeights(*safetensors, model_dir, "safetensors");
    if (!name) return errors::Fail(strfmt::Errorf("unpack safetensors files: %w", name.error()));
    b.safetensors_file_ = *name;
  } else {
    return errors::Fail(errors::New("no supported model weights found (neither GGUF nor safetensors)"));
  }

  // Any failure to find exactly one local layer of a kind means "none".
  if (auto p = model.MMPROJPath(); p && !p->empty()) {
    if (auto st = Link(*p, model_dir + "/model.mmproj"); !st) {
      return errors::Fail(strfmt::Errorf("add multi-model projector file to runtime bundle: %w", st.error()));
    }
    b.mmproj_path_ = "model.mmproj";
  }
  if (auto p = model.ChatTemplatePath(); p && !p->empty()) {
    if (auto st = Link(*p, model_dir + "/template.jinja"); !st) {
      return errors::Fail(strfmt::Errorf("add chat template file to runtime bundle: %w", st.error()));
    }
    b.chat_template_path_ = "template.jinja";
  }
  if (auto p = model.ConfigArchivePath(); p && !p->empty()) {
    // Extraction follows the linking, so an entry with the same name as a link replaces the link
    // in the bundle and leaves the blob untouched.
    if (auto st = ExtractTarArchive(*p, model_dir); !st) {
      return errors::Fail(strfmt::Errorf("add config archive to runtime bundle: %w",
                                         strfmt::Errorf("extract config archive: %w", st.error())));
    }
  }

  // Directory archives are reachable only through the layer list, so a model that is not a
  // ModelArtifact skips this step.
  if (const auto* artifact = dynamic_cast<const types::ModelArtifact*>(&model)) {
    // Gives every failure in this step the same outer message, ahead of the specific cause.
    auto wrap = [](errors::Error e) { return errors::Fail(strfmt::Errorf("unpack directory tar archives: %w", e)); };
    auto layers = artifact->Layers();
    if (!layers) return wrap(strfmt::Errorf("get model layers: %w", layers.error()));
    for (const auto& layer : *layers) {
      auto mt = layer->MediaType();
      if (!mt) {
        std::fputs(strfmt::Sprintf("Warning: failed to get media type for layer: %v", mt.error()).c_str(), stdout);
        std::fflush(stdout);
        // A layer whose media type cannot be read is reported on standard output and passed over;
        // it does not fail the bundle.
        continue;
      }
      if (*mt != types::kMediaTypeDirTar) continue;
      auto stream = layer->Uncompressed();
      if (!stream) return wrap(strfmt::Errorf("get uncompressed layer: %w", stream.error()));
      // Directory archives are extracted in layer order, so a later one replaces files of the same
      // name from an earlier one.
      auto st = ExtractTarArchiveFromReader(**stream, model_dir);
      (*stream)->Close();
      if (!st) return wrap(strfmt::Errorf("extract directory tar archive: %w", st.error()));
    }
  }

  auto cfg = model.Config();
  if (!cfg) return errors::Fail(strfmt::Errorf("add config.json to runtime bundle: %w", cfg.error()));
  json::Writer w;
  types::WriteConfig(w, *cfg);
  if (auto st = w.Status(); !st) {
    return errors::Fail(strfmt::Errorf("add config.json to runtime bundle: %w",
                                       strfmt::Errorf("encode runtime config: %w", st.error())));
  }
  std::string data = w.Take() + "\n";
  // Written in the bundle root, so a "config.json" extracted from an archive into the model
  // directory does not collide with it. The atomic write means Parse finds a complete config or
  // none.
  if (auto st = fsutil::WriteFileAtomic(fsutil::Join({dir, kConfigFile}), data); !st) {
    return errors::Fail(strfmt::Errorf("add config.json to runtime bundle: %w",
                                       strfmt::Errorf("create runtime config file: %w", st.error())));
  }
  b.runtime_config_ = *cfg;
  return b;
}

// Works from the names on disk alone, without the model, so it accepts any directory with
// recognisable weights and a readable config.
errors::Result<Bundle> Parse(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return errors::Fail(strfmt::Errorf("inspect bundle root dir: %w", io::FromErrno("stat " + dir, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return errors::Fail(strfmt::Errorf("inspect bundle root dir: %w", errors::New(dir + " is not a directory")));
  }
  std::string model_dir = fsutil::Join({dir, kModelDir});
  // Only a missing subdirectory is reported as the old format. If "model" exists but cannot be
  // listed, the name list is empty and the weights check below fails instead.
  if (::stat(model_dir.c_str(), &st) != 0 && errno == ENOENT) {
    return errors::Fail(
        strfmt::Errorf("bundle uses old format (missing %s subdirectory), will be recreated", kModelDir));
  }
  std::vector<std::string> names = ListNames(model_dir);
  Bundle b;
  b.dir_ = dir;
  // Both kinds are looked up independently, so unlike after Unpack, both fields can be set when an
  // archive added weights of the other kind.
  b.gguf_file_ = FindWeights(names, "gguf");
  b.safetensors_file_ = FindWeights(names, "safetensors");
  if (b.gguf_file_.empty() && b.safetensors_file_.empty()) {
    return errors::Fail(errors::New("no supported model weights found (neither GGUF nor safetensors)"));
  }
  // The fixed name wins even if an archive brought further .mmproj files. Without it, exactly one
  // candidate is accepted, since nothing tells several apart; none at all leaves the path empty.
  if (Has(names, "model.mmproj")) {
    b.mmproj_path_ = "model.mmproj";
  } else if (auto m = Matching(names, ".mmproj"); m.size() > 1) {
    return errors::Fail(errors::New("found multiple .mmproj files, but only 1 is supported"));
  } else if (m.size() == 1) {
    b.mmproj_path_ = m[0];
  }
  // Same rule as for the projector: "template.jinja" first, otherwise a single .jinja file, and
  // several are an error.
  if (Has(names, "template.jinja")) {
    b.chat_template_path_ = "template.jinja";
  } else if (auto t = Matching(names, ".jinja"); t.size() > 1) {
    return errors::Fail(errors::New("found multiple template files, but only 1 is supported"));
  } else if (t.size() == 1) {
    b.chat_template_path_ = t[0];
  }

  // A missing config fails here, which is how a bundle left incomplete by Unpack is recognised.
  auto f = partial::OpenFile(fsutil::Join({dir, kConfigFile}));
  if (!f) return errors::Fail(strfmt::Errorf("open runtime config: %w", f.error()));
  auto raw = io::ReadAll(**f);
  (*f)->Close();
  if (!raw) return errors::Fail(strfmt::Errorf("decode runtime config: %w", raw.error()));
  auto v = json::ParseFirst(*raw);
  if (!v) return errors::Fail(strfmt::Errorf("decode runtime config: %w", v.error()));
  auto cfg = types::ReadConfig(*v);
  if (!cfg) return errors::Fail(strfmt::Errorf("decode runtime config: %w", cfg.error()));
  b.runtime_config_ = std::move(*cfg);
  return b;
}

}  // namespace bundle
