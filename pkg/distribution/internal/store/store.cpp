/*
 * Keeps models on disk as blobs named by their digest, with manifests, unpacked bundles and one
 * JSON index tying them together. Write runs the way in: config and layers land as blobs, the
 * manifest is checked against the layer blobs and entered in the index, and the tags come last,
 * each step relying on those before. Read goes the other way, from a reference through the index
 * to a manifest, and builds a Model that points at the layer files; BundleForModel unpacks such a
 * Model. The private helpers ReadIndex and WriteIndex take no lock themselves, so their callers
 * hold index_mu_, except during New, when no other thread has the store yet. The operations that
 * take index_mu_ must not call one another while holding it, because it is not recursive.
 */
#include "pkg/distribution/internal/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <map>

#include <boost/json.hpp>

#include "pkg/distribution/internal/bundle/bundle.h"
#include "pkg/distribution/internal/fsutil/fsutil.h"
#include "pkg/distribution/internal/partial/partial.h"
#include "pkg/json/reader.h"
#include "pkg/strfmt/strfmt.h"

namespace store {

namespace {

// Warnings of deletions and reporters go to standard output.
void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Reads the whole file into memory. The descriptor is closed before returning whether or not the
// read worked, and a read error travels back in the result.
errors::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(io::FromErrno("open " + path, errno));
  io::FdReader r(fd);
  auto data = io::ReadAll(r);
  ::close(fd);
  return data;
}

// Only a file we can see counts as present: a root under a regular file
// (ENOTDIR) or behind a denied directory must fail start-up, not yield a
// store whose every operation fails later.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Works on the text alone, without touching the disk: "/s/models.json" gives "/s", "/x" gives "/",
// and a bare "x" gives ".".
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Ignores case because ValidateHash lets upper-case hex through, so a digest spelled "AB.." must
// still match a computed "ab..". The length test comes first, since std::equal reads as many
// characters from b as a has.
bool HexEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Copies r into fd while hashing: this thread reads and hashes, a second
// one writes, so the copy runs at the speed of the slower of the two rather
// than of their sum. Buffers keep their full size and carry their length, and
// each is filled by as many reads as it takes: a socket yields a few KiB per
// read, and neither re-zeroing a buffer per read nor a write per read may
// cost more than the bytes themselves. Returns the reader's or the write's
// error.
errors::Status CopyHashing(io::Reader& r, int fd, const std::string& name, digest::Hasher& h) {
  constexpr size_t kChunk = 1 << 20;
  constexpr int kBuffers = 4;
  struct Chunk {
    std::string data;
    size_t n = 0;
  };
  // Four buffers circulate between the two channels, 4 x 1 MiB in all, whatever the size of the
  // blob. Each channel has room for all four, so the TrySend calls on free always find space.
  ctx::Chan<Chunk> full(kBuffers), free(kBuffers);
  for (int i = 0; i < kBuffers; ++i) free.TrySend(Chunk{std::string(kChunk, '\0'), 0});
  // Only the atomic flag is looked at while both threads run. write_err is a plain object, so this
  // thread may read it only after the join.
  errors::Error write_err;
  std::atomic<bool> write_failed{false};
  std::thread writer([&] {
    while (auto buf = full.Recv(ctx::Context::Background())) {
      std::string_view chunk(buf->data.data(), buf->n);
      // After a failed write the loop is skipped, but the writer keeps receiving chunks. Each pass
      // handles one write, which may take fewer bytes than offered; an interrupted write is tried
      // again with the same bytes.
      while (!write_failed && !chunk.empty()) {
        ssize_t w = ::write(fd, chunk.data(), chunk.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          write_err = io::FromErrno("write " + name, errno);
          write_failed = true;
          break;
        }
        chunk.remove_prefix(static_cast<size_t>(w));
      }
      // The buffer goes back even after a failure. Otherwise the reading thread could wait for
      // ever in free.Recv before it gets to see write_failed.
      free.TrySend(std::move(*buf));
    }
  });
  errors::Error read_err;
  bool eof = false;
  while (!eof && !read_err && !write_failed) {
    // Dereferenced without a check because free is never closed and the background context does
    // not end, so Recv returns only with a buffer. The old bytes stay in it; resetting n is what
    // empties it.
    Chunk buf = std::move(*free.Recv(ctx::Context::Background()));
    buf.n = 0;
    // With 4 KiB per read it takes 256 rounds to fill a chunk. End of input leaves the loop with a
    // shorter chunk, which is still sent: 2.5 MiB travels as chunks of 1, 1 and 0.5 MiB.
    while (buf.n < kChunk && !write_failed) {
      auto n = r.Read(std::span<char>(buf.data.data() + buf.n, kChunk - buf.n));
      if (!n) {
        if (errors::Is(n.error(), io::ErrEOF)) {
          eof = true;
        } else {
          read_err = n.error();
        }
        break;
      }
      h.Write(std::string_view(buf.data.data() + buf.n, *n));
      buf.n += *n;
    }
    // A chunk cut short by a read error is dropped, since the caller discards the temporary file
    // anyway.
    if (read_err) break;
    if (buf.n > 0) full.Send(ctx::Context::Background(), std::move(buf));
  }
  // Closing the channel ends the writer's loop, and the join must precede every return: the thread
  // holds references to this function's locals, and destroying a joinable std::thread terminates
  // the program.
  full.Close();
  writer.join();
  // When both sides failed, the read error is the one reported.
  if (read_err) return errors::Fail(read_err);
  if (write_err) return errors::Fail(write_err);
  return {};
}

// Wraps ErrDigestMismatch with %w so that callers can still recognise it after further context has
// been added.
errors::Error Mismatch(const digest::Digest& want, const digest::Digest& got) {
  return strfmt::Errorf("%w: content of %s hashes to %s", ErrDigestMismatch, want.String(), got.String());
}

// The value is the length of the digest in hex digits, four bits to a digit: 256 / 4 = 64 and 512
// / 4 = 128. An algorithm missing here is refused by ValidateHash, and with it by BlobPath.
const std::map<std::string, size_t, std::less<>> kAllowedAlgorithms = {{"sha256", 64}, {"sha512", 128}};

// Algorithm and hex both become path components. The allowlist and the hex-only rule leave no room
// for a slash or a dot in either, which BlobPath depends on.
errors::Status ValidateHash(const digest::Digest& d) {
  auto alg = kAllowedAlgorithms.find(d.algorithm);
  if (alg == kAllowedAlgorithms.end()) {
    return errors::Fail(strfmt::Errorf("invalid hash algorithm: %q not in allowlist", d.algorithm));
  }
  bool ok = d.hex.size() == alg->second && std::all_of(d.hex.begin(), d.hex.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
  if (!ok) return errors::Fail(errors::New("invalid hash hex: contains non-hexadecimal characters or invalid length"));
  return {};
}

}  // namespace

LocalStore::KeyedMutex::Guard::Guard(KeyedMutex& km, std::string key) : km_(km), key_(std::move(key)) {
  {
    // The reference is counted under mu_ before waiting on the slot's own mutex, so a waiter keeps
    // the slot alive. mu_ is released before that wait; holding it would block the users of all
    // other keys too.
    std::lock_guard lk(km_.mu_);
    auto& slot = km_.slots_[key_];
    if (!slot) slot = std::make_unique<Slot>();
    ++slot->refs;
    slot_ = slot.get();
  }
  slot_->mu.lock();
}

// Runs in the reverse order: the key is unlocked, then the count drops under mu_. The last guard
// erases the slot, so the map holds only keys in use. With one holder and one waiter refs is 2,
// and the holder's exit leaves the slot in place for the waiter.
LocalStore::KeyedMutex::Guard::~Guard() {
  slot_->mu.unlock();
  std::lock_guard lk(km_.mu_);
  if (--slot_->refs == 0) km_.slots_.erase(key_);
}

// Paths.

std::string LocalStore::LayoutPath() const { return fsutil::Join({root_, "layout.json"}); }
std::string LocalStore::IndexPath() const { return fsutil::Join({root_, "models.json"}); }
std::string LocalStore::BlobsDir() const { return fsutil::Join({root_, "blobs"}); }
std::string LocalStore::ManifestPath(const digest::Digest& d) const {
  return fsutil::Join({root_, "manifests", d.algorithm, d.hex});
}
std::string LocalStore::BundlePath(const digest::Digest& d) const {
  return fsutil::Join({root_, "bundles", d.algorithm, d.hex});
}

// Each blob access goes through here, so a malformed digest fails before any file is touched.
// ManifestPath and BundlePath do no such validation.
errors::Result<std::string> LocalStore::BlobPath(const digest::Digest& d) const {
  if (auto st = ValidateHash(d); !st) return errors::Fail(strfmt::Errorf("unsafe hash: %w", st.error()));
  std::string joined = root_ + "/blobs/" + d.algorithm + "/" + d.hex;
  std::string path = fsutil::Join({root_, "blobs", d.algorithm, d.hex});
  // The comparison needs the root in clean form with one trailing slash. Root "/s" gives the
  // prefix "/s/", so "/s2/blobs" would not pass as lying inside it; root "/" keeps its single
  // slash, and "." gives an empty prefix.
  std::string clean_root = fsutil::CleanPath(root_);
  // The validation above already rules this out; the check guards the rule.
  std::string prefix = clean_root == "." ? "" : clean_root.back() == '/' ? clean_root : clean_root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0 || path.substr(prefix.size()).rfind("..", 0) == 0) {
    return errors::Fail(strfmt::Errorf("path traversal attempt detected: %s", joined));
  }
  return path;
}

// Layout and index.

errors::Result<std::unique_ptr<LocalStore>> LocalStore::New(std::string root) {
  // Uses new directly because the constructor is private and out of reach for std::make_unique. A
  // store that fails to initialise is destroyed here and never reaches the caller.
  std::unique_ptr<LocalStore> s(new LocalStore(std::move(root)));
  if (auto st = s->Initialize(); !st) return errors::Fail(strfmt::Errorf("initializing store: %w", st.error()));
  return s;
}

// Existing files are left as they are, so opening a store again keeps its models. Reset calls this
// as well, after emptying the root.
errors::Status LocalStore::Initialize() {
  if (auto st = EnsureLayout(); !st) return st;
  if (!Exists(IndexPath())) {
    Index fresh;
    if (auto st = WriteIndex(fresh); !st) return errors::Fail(strfmt::Errorf("initializing index file: %w", st.error()));
  }
  return {};
}

// Writes the current version only when no layout file is there; an existing one is neither read
// nor compared.
errors::Status LocalStore::EnsureLayout() {
  if (Exists(LayoutPath())) return {};
  if (auto st = WriteLayout(kLayoutVersion); !st) {
    return errors::Fail(strfmt::Errorf("initializing layout file: %w", st.error()));
  }
  return {};
}

errors::Status LocalStore::WriteLayout(std::string_view version) {
  auto data = MarshalLayout(version);
  if (!data) return errors::Fail(strfmt::Errorf("marshaling layout: %w", data.error()));
  if (auto st = WriteFile(LayoutPath(), *data); !st) {
    return errors::Fail(strfmt::Errorf("writing layout file: %w", st.error()));
  }
  return {};
}

errors::Result<std::string> LocalStore::ReadLayout() const {
  auto data = ReadFile(LayoutPath());
  if (!data) return errors::Fail(strfmt::Errorf("read layout path path %q: %w", LayoutPath(), data.error()));
  auto obj = json::ParseObject(*data);
  std::string version;
  errors::Status st = obj ? json::ReadString(*obj, "version", version) : errors::Fail(obj.error());
  if (!st) return errors::Fail(strfmt::Errorf("unmarshal layout: %w", st.error()));
  return version;
}

// Folds every failure, be it a missing file, bad JSON or a bad version member, into "unknenown".
std::string LocalStore::Version() const {
  auto v = ReadLayout();
  return v ? *v : "unknown";
}

errors::Result<Index> LocalStore::ReadIndex() const {
  int fd = ::open(IndexPath().c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file counts as an empty index. Any other open failure is reported, because
  // taking it for empty would let the next WriteIndex replace the real entries with nothing.
  if (fd < 0 && errno == ENOENT) return Index{};
  auto data = fd < 0 ? errors::Result<std::string>(errors::Fail(io::FromErrno("open " + IndexPath(), errno)))
                     : errors::Result<std::string>();
  if (fd >= 0) {
    io::FdReader r(fd);
    data = io::ReadAll(r);
    ::close(fd);
  }
  if (!data) return errors::Fail(strfmt::Errorf("reading models file: %w", data.error()));
  auto decode = [&]() -> errors::Result<Index> {
    auto obj = json::ParseObject(*data);
    if (!obj) return errors::Fail(obj.error());
    Index index;
    const boost::json::value* models = json::Member(*obj, "models");
    // An absent member and an explicit null are treated alike: no models, with the flag set so
    // that the null form can be written back.
    if (models == nullptr || models->is_null()) {
      index.null_models = true;
      return index;
    }
    if (!models->is_array()) return errors::Fail(json::TypeError(*models, "models", "[]store.IndexEntry"));
    for (const auto& m : models->as_array()) {
      auto eobj = json::AsObject(m);
      if (!eobj) return errors::Fail(eobj.error());
      IndexEntry e;
      // All three members are read before the first status is examined; the error returned is the
      // first in the order id, tags, files. One bad entry fails the whole index, so a later write
      // cannot silently drop it.
      for (auto st : {json::ReadString(**eobj, "id", e.id), json::ReadStringList(**eobj, "tags", e.tags),
                      json::ReadStringList(**eobj, "files", e.files)}) {
        if (!st) return errors::Fail(st.error());
      }
      index.models.push_back(std::move(e));
    }
    return index;
  };
  auto index = decode();
  if (!index) return errors::Fail(strfmt::Errorf("unmarshaling models: %w", index.error()));
  return index;
}

// Callers that change an existing index hold index_mu_ exclusively from their ReadIndex up to this
// call; otherwise two changes could start from the same state and the later write would undo the
// earlier.
errors::Status LocalStore::WriteIndex(const Index& index) {
  auto data = MarshalIndex(index);
  if (!data) return errors::Fail(strfmt::Errorf("marshaling models: %w", data.error()));
  if (auto st = WriteFile(IndexPath(), *data); !st) {
    return errors::Fail(strfmt::Errorf("writing models file: %w", st.error()));
  }
  // Puts the layout file back if it has gone missing since start-up. It runs after the index is
  // saved, so an error from here does not mean the index is unchanged.
  if (auto st = EnsureLayout(); !st) return errors::Fail(strfmt::Errorf("ensuring layout file exists: %w", st.error()));
  return {};
}

errors::Status LocalStore::WriteFile(const std::string& path, std::string_view data) {
  std::string dir = Parent(path);
  if (auto st = fsutil::MkdirAll(dir, 0777); !st) {
    return errors::Fail(strfmt::Errorf("create parent directory %q: %w", dir, st.error()));
  }
  return fsutil::WriteFileAtomic(path, data);
}

errors::Result<std::vector<IndexEntry>> LocalStore::List() {
  std::shared_lock lk(index_mu_);
  auto index = ReadIndex();
  if (!index) return errors::Fail(strfmt::Errorf("reading models index: %w", index.error()));
  return index->models;
}

// Tags are applied one after another to a copy in memory, which is written once at the end. If the
// third of three tags is refused, the function returns before WriteIndex and the file keeps none
// of them.
errors::Status LocalStore::AddTags(std::string_view ref, const std::vector<std::string>& tags) {
  std::lock_guard lk(index_mu_);
  auto index = ReadIndex();
  if (!index) return errors::Fail(strfmt::Errorf("reading models file: %w", index.error()));
  Index next = *index;
  for (const auto& tag : tags) {
    auto tagged = next.Tag(ref, tag);
    if (!tagged) return errors::Fail(strfmt::Errorf("tagging model: %w", tagged.error()));
    next = std::move(*tagged);
  }
  return WriteIndex(next);
}

errors::Result<std::vector<std::string>> LocalStore::RemoveTags(const std::vector<std::string>& tags) {
  std::lock_guard lk(index_mu_);
  auto index = ReadIndex();
  if (!index) return errors::Fail(strfmt::Errorf("reading modelss index: %w", index.error()));
  Index next = *index;
  std::vector<std::string> names;
  for (const auto& tag : tags) {
    auto untagged = next.UnTag(tag);
    // Unlike AddTags, this keeps what was done so far. For tags a, b, c with b failing, the
    // removal of a is saved, c is not tried, and the caller gets the error without the list of
    // names.
    if (!untagged) {
      if (auto st = WriteIndex(next); !st) {
        return errors::Fail(strfmt::Errorf("untagging model: %w, also failed to save: %w", untagged.error(), st.error()));
      }
      return errors::Fail(strfmt::Errorf("untagging model: %w", untagged.error()));
    }
    names.push_back(untagged->first.Name());
    next = std::move(untagged->second);
  }
  if (auto st = WriteIndex(next); !st) return errors::Fail(st.error());
  return names;
}

// Blobs and manifests.

errors::Result<bool> LocalStore::HasBlob(const digest::Digest& d) const {
  auto path = BlobPath(d);
  if (!path) return errors::Fail(strfmt::Errorf("get blob path: %w", path.error()));
  struct stat st;
  return ::stat(path->c_str(), &st) == 0;
}

errors::Status LocalStore::RemoveBlob(const digest::Digest& d) {
  auto path = BlobPath(d);
  if (!path) return errors::Fail(strfmt::Errorf("get blob path: %w", path.error()));
  if (::unlink(path->c_str()) != 0) return errors::Fail(io::FromErrno("remove " + *path, errno));
  return {};
}

// The bytes gather in a file beside the final path, and only a complete, verified and synced file
// is renamed to it. HasBlob can therefore take mere existence as proof of a finished blob.
errors::Status LocalStore::WriteBlob(const digest::Digest& d, io::Reader& r) {
  auto has = HasBlob(d);
  if (!has) return errors::Fail(strfmt::Errorf("check blob existence: %w", has.error()));
  if (*has) return {};
  auto path = BlobPath(d);
  if (!path) return errors::Fail(strfmt::Errorf("get blob path: %w", path.error()));

  // Writers of one blob take turns on its temporary file; a later one finds
  // the blob stored and reads nothing.
  KeyedMutex::Guard turn(blob_locks_, *path);
  has = HasBlob(d);
  if (has && *has) return {};

  auto hasher = digest::Hasher::New(d.algorithm);
  if (!hasher) return errors::Fail(strfmt::Errorf("get blob path: %w", hasher.error()));
  std::string tmp = *path + ".incomplete";
  std::string dir = Parent(tmp);
  if (auto st = fsutil::MkdirAll(dir, 0777); !st) {
    return errors::Fail(
        strfmt::Errorf("create blob file: %w", strfmt::Errorf("create parent directory %q: %w", dir, st.error())));
  }
  // Unlinked first so that a link planted at the name is replaced, not followed.
  ::unlink(tmp.c_str());
  // Each attempt starts from an empty file: what an interrupted copy left behind has just been
  // unlinked and is not resumed. O_EXCL makes the open fail if the name has reappeared since.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Fail(strfmt::Errorf("create blob file: %w", io::FromErrno("open " + tmp, errno)));
  // For failures while fd is open. The error passed in is built before the call, so close and
  // unlink cannot overwrite the errno it was made from.
  auto fail = [&](errors::Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Fail(e);
  };

  if (auto st = CopyHashing(r, fd, tmp, *hasher); !st) {
    return fail(strfmt::Errorf("copy blob %q to store: %w", d.String(), st.error()));
  }
  digest::Digest got = hasher->Sum();
  if (!HexEqual(got.hex, d.hex)) return fail(strfmt::Errorf("copy blob %q to store: %w", d.String(), Mismatch(d, got)));
  // Synced before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    return fail(strfmt::Errorf("copy blob %q to store: %w", d.String(), io::FromErrno("sync " + tmp, errno)));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    // errno is saved first because the unlink may change it.
    int err = errno;
    ::unlink(tmp.c_str());
    return errors::Fail(strfmt::Errorf("rename blob file: %w", io::FromErrno("rename " + tmp + " " + *path, err)));
  }
  return {};
}

errors::Status LocalStore::WriteLayer(const std::shared_ptr<oci::Layer>& layer,
                                      std::shared_ptr<progress::UpdateChan> updates) {
  // The blob is named by the DiffID because the uncompressed stream is what gets stored and
  // hashed. WriteManifest looks for the digest in the manifest instead, so a layer stored here is
  // found there only when the two digests agree.
  auto diff_id = layer->DiffID();
  if (!diff_id) return errors::Fail(strfmt::Errorf("get file hash: %w", diff_id.error()));
  auto has = HasBlob(*diff_id);
  if (!has) return errors::Fail(strfmt::Errorf("check blob existence: %w", has.error()));
  if (*has) return {};
  // Opened only once the blob is known to be absent, so a layer already stored is not read and
  // sends no progress.
  auto stream = layer->Uncompressed();
  if (!stream) return errors::Fail(strfmt::Errorf("get blob contents: %w", stream.error()));
  errors::Status st;
  if (updates) {
    progress::Reader counted(**stream, updates);
    st = WriteBlob(*diff_id, counted);
  } else {
    st = WriteBlob(*diff_id, **stream);
  }
  (*stream)->Close();
  return st;
}

// The config is already in memory, so its hash is checked before anything is written. It then goes
// through WriteFile, without WriteBlob's .incomplete file and blob lock, and replaces a config
// already stored under that name.
errors::Status LocalStore::WriteConfigFile(const types::ModelArtifact& image) {
  auto name = image.ConfigName();
  if (!name) return errors::Fail(strfmt::Errorf("get digest: %w", name.error()));
  auto raw = image.RawConfigFile();
  if (!raw) return errors::Fail(strfmt::Errorf("get raw config file: %w", raw.error()));
  auto path = BlobPath(*name);
  if (!path) return errors::Fail(strfmt::Errorf("get blob path: %w", path.error()));
  auto hasher = digest::Hasher::New(name->algorithm);
  if (!hasher) return errors::Fail(strfmt::Errorf("get blob path: %w", hasher.error()));
  hasher->Write(*raw);
  if (auto got = hasher->Sum(); !HexEqual(got.hex, name->hex)) return errors::Fail(Mismatch(*name, got));
  return WriteFile(*path, *raw);
}

// A failure part-way leaves the blobs written so far in place, and a repeated call skips the
// layers among them. The tags are added under a separate hold of the store lock, so a lookup in
// between can see the model without its new tags.
errors::Status LocalStore::Write(const types::ModelArtifact& image, const std::vector<std::string>& tags,
                                 io::Writer* progress_out) {
  if (auto st = WriteConfigFile(image); !st) return errors::Fail(strfmt::Errorf("writing config file: %w", st.error()));
  auto layers = image.Layers();
  if (!layers) return errors::Fail(strfmt::Errorf("getting layers: %w", layers.error()));
  // Sums all layers up front because each layer's reporter is given the total for the whole image
  // as well as its own layer.
  std::int64_t image_size = 0;
  for (const auto& l : *layers) {
    auto size = l->Size();
    if (!size) return errors::Fail(strfmt::Errorf("getting layer size: %w", size.error()));
    image_size += *size;
  }
  for (const auto& layer : *layers) {
    std::unique_ptr<progress::Reporter> reporter;
    std::shared_ptr<progress::UpdateChan> updates;
    if (progress_out != nullptr) {
      reporter = progress::NewProgressReporter(progress_out, progress::PullMsg, image_size, layer);
      updates = reporter->Updates();
    }
    auto st = WriteLayer(layer, updates);
    // The reporter is shut down before st is examined, so a failed layer also closes its channel
    // and waits for the reporter. A reporter error is only printed and does not fail the pull.
    if (reporter) {
      updates->Close();
      if (auto err = reporter->Wait()) Print(strfmt::Sprintf("reporter finished with non-fatal error: %v\n", err));
    }
    if (!st) return errors::Fail(strfmt::Errorf("writing blob: %w", st.error()));
  }
  auto d = image.Digest();
  if (!d) return errors::Fail(strfmt::Errorf("get digest: %w", d.error()));
  auto raw = image.RawManifest();
  if (!raw) return errors::Fail(strfmt::Errorf("get raw manifest: %w", raw.error()));
  if (auto st = WriteManifest(*d, *raw); !st) return errors::Fail(strfmt::Errorf("write manifest: %w", st.error()));
  if (auto st = AddTags(d->String(), tags); !st) return errors::Fail(strfmt::Errorf("adding tags: %w", st.error()));
  return {};
}

errors::Status LocalStore::WriteManifest(const digest::Digest& d, std::string_view raw) {
  auto m = oci::ParseManifest(raw);
  if (!m) return errors::Fail(strfmt::Errorf("parse manifest: %w", m.error()));
  // The check, the manifest and the index change happen under one lock, so
  // a concurrent Delete cannot take a blob away in between.
  std::lock_guard lk(index_mu_);
  for (const auto& layer : m->layers) {
    auto has = HasBlob(layer.digest);
    if (!has) return errors::Fail(strfmt::Errorf("check blob existence: %w", has.error()));
    if (!*has) {
      return errors::Fail(strfmt::Errorf("missing blob %q for manifest - refusing to write unless all blobs exist",
                                         layer.digest.String()));
    }
  }
  // The manifest file is written before the index entry, so a failure in between leaves a file
  // that nothing lists rather than an entry without its manifest.
  if (auto st = WriteFile(ManifestPath(d), raw); !st) return errors::Fail(strfmt::Errorf("write manifest: %w", st.error()));
  auto index = ReadIndex();
  if (!index) return errors::Fail(strfmt::Errorf("reading models: %w", index.error()));
  IndexEntry entry;
  entry.id = d.String();
  // Delete works from this list, so the config has to be on it as well as the layers, or its blob
  // would stay behind.
  for (const auto& layer : m->layers) entry.files.push_back(layer.digest.String());
  entry.files.push_back(m->config.digest.String());
  return WriteIndex(index->Add(entry));
}

// Models.

errors::Result<std::shared_ptr<Model>> LocalStore::NewModel(const digest::Digest& id, std::vector<std::string> tags) const {
  auto raw = ReadFile(ManifestPath(id));
  if (!raw) return errors::Fail(strfmt::Errorf("read manifest: %w", raw.error()));
  auto m = oci::ParseManifest(*raw);
  if (!m) return errors::Fail(strfmt::Errorf("parse manifest: %w", m.error()));
  auto config_path = BlobPath(m->config.digest);
  if (!config_path) return errors::Fail(strfmt::Errorf("get config blob path: %w", config_path.error()));
  auto config = ReadFile(*config_path);
  if (!config) return errors::Fail(strfmt::Errorf("read config file: %w", config.error()));
  auto model = std::make_shared<Model>();
  for (const auto& desc : m->layers) {
    auto p = BlobPath(desc.digest);
    if (!p) return errors::Fail(strfmt::Errorf("get layer blob path: %w", p.error()));
    model->layers_.push_back(std::make_shared<partial::Layer>(*p, desc));
  }
  model->raw_manifest_ = std::move(*raw);
  model->manifest_ = std::move(*m);
  model->raw_config_file_ = std::move(*config);
  model->tags_ = std::move(tags);
  return model;
}

errors::Result<std::shared_ptr<Model>> LocalStore::Read(std::string_view ref) {
  std::shared_lock lk(index_mu_);
  auto index = ReadIndex();
  if (!index) {
    return errors::Fail(
        strfmt::Errorf("reading models file: %w", strfmt::Errorf("reading models index: %w", index.error())));
  }
  auto found = index->Find(ref);
  // No match gives the bare ErrModelNotFound, while an unreadable index gives a wrapped error, so
  // callers can tell the two apart.
  if (!found) return errors::Fail(ErrModelNotFound);
  auto id = digest::Parse(found->first.id);
  if (!id) return errors::Fail(strfmt::Errorf("parsing hash: %w", id.error()));
  return NewModel(*id, found->first.tags);
}

// A tag is enough to name the model, but the whole model goes, along with its other tags.
errors::Result<std::pair<std::string, std::vector<std::string>>> LocalStore::Delete(std::string_view ref) {
  std::lock_guard lk(index_mu_);
  auto index = ReadIndex();
  if (!index) return errors::Fail(strfmt::Errorf("reading models file: %w", index.error()));
  auto found = index->Find(ref);
  if (!found) return errors::Fail(ErrModelNotFound);
  // Refers into found, which holds its own copy of the entry, so it stays valid while
  // index->Remove builds the new index and for the return value.
  const IndexEntry& entry = found->first;
  auto id = digest::Parse(entry.id);
  if (!id) return errors::Fail(strfmt::Errorf("parse manifest digest %q: %w", entry.id, id.error()));
  {
    // Waits for a bundle being prepared; holds off new ones until the model is gone.
    KeyedMutex::Guard bundle(bundle_locks_, entry.id);
    // Failures to remove the manifest, the bundle or a blob are printed and passed over, so a file
    // that is already gone does not stop the model from leaving the index.
    if (::unlink(ManifestPath(*id).c_str()) != 0) {
      Print(strfmt::Sprintf("Warning: failed to remove manifest %q: %v\n", id->String(),
                            io::FromErrno("remove " + ManifestPath(*id), errno)));
    }
    if (auto st = fsutil::RemoveAll(BundlePath(*id)); !st) {
      Print(strfmt::Sprintf("Warning: failed to remove bundle %q: %v\n", id->String(), st.error()));
    }
    // Blobs may belong to several models. If this one lists L1, L2, C1 and another lists L1, C2,
    // then L1 is in the map and stays, while L2 and C1 are removed.
    std::map<std::string, int> shared;
    for (const auto& other : index->models) {
      if (other.id == entry.id) continue;
      for (const auto& f : other.files) ++shared[f];
    }
    for (const auto& f : entry.files) {
      if (shared.count(f)) continue;
      auto blob = digest::Parse(f);
      if (!blob) {
        Print(strfmt::Sprintf("Warning: failed to parse blob hash %s: %v\n", f, blob.error()));
        continue;
      }
      if (auto st = RemoveBlob(*blob); !st) {
        Print(strfmt::Sprintf("Warning: failed to remove blob %q from store: %v\n", blob->String(), st.error()));
      }
    }
    // The entry goes last, and this failure is returned, not just printed, because the model would
    // still be listed.
    if (auto st = WriteIndex(index->Remove(entry.id)); !st) return errors::Fail(st.error());
  }
  return std::make_pair(entry.id, entry.tags);
}

errors::Status LocalStore::Reset() {
  std::lock_guard lk(index_mu_);
  DIR* d = ::opendir(root_.c_str());
  if (d == nullptr) {
    return errors::Fail(strfmt::Errorf("reading store directory: %w", io::FromErrno("open " + root_, errno)));
  }
  // All names are collected before the first removal, so the directory is not changed while it is
  // being read. Sorting makes the order predictable: the first failure stops there and leaves the
  // later names untouched.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = fsutil::Join({root_, n});
    if (auto st = fsutil::RemoveAll(p); !st) return errors::Fail(strfmt::Errorf("removing %s: %w", p, st.error()));
  }
  return Initialize();
}

// Read has released the store lock by the time the bundle lock is taken, which keeps to the lock
// order. Delete removes blobs under the same bundle lock, so they stay in place while the bundle
// is unpacked.
errors::Result<std::shared_ptr<types::ModelBundle>> LocalStore::BundleForModel(std::string_view ref) {
  auto model = Read(ref);
  if (!model) return errors::Fail(strfmt::Errorf("find model content: %w", model.error()));
  auto id = (*model)->Digest();
  if (!id) return errors::Fail(strfmt::Errorf("get model ID: %w", id.error()));
  KeyedMutex::Guard turn(bundle_locks_, id->String());
  // Delete removes the manifest under this lock before the bundle: when it
  // is gone the model was deleted meanwhile, and its bundle must not come
  // back.
  if (!fsutil::Exists(ManifestPath(*id))) {
    return errors::Fail(strfmt::Errorf("find model content: %w", ErrModelNotFound));
  }
  std::string dir = BundlePath(*id);
  // A directory that parses as a bundle is reused as it is; on any parse failure it is rebuilt
  // from the model.
  if (auto b = bundle::Parse(dir)) return std::shared_ptr<types::ModelBundle>(std::make_shared<bundle::Bundle>(*b));
  return CreateBundle(dir, **model);
}

// Expects the caller to hold the model's bundle lock. The directory is cleared first so that
// remains of an unfinished unpack do not mix with the new files.
errors::Result<std::shared_ptr<types::ModelBundle>> LocalStore::CreateBundle(const std::string& dir, const Model& model) {
  if (auto st = fsutil::RemoveAll(dir); !st) return errors::Fail(strfmt::Errorf("remove %s: %w", dir, st.error()));
  if (auto st = fsutil::MkdirAll(dir, 0755); !st) {
    return errors::Fail(strfmt::Errorf("create bundle directory: %w", st.error()));
  }
  auto b = bundle::Unpack(dir, model);
  if (!b) return errors::Fail(strfmt::Errorf("unpack bundle: %w", b.error()));
  return std::shared_ptr<types::ModelBundle>(std::make_shared<bundle::Bundle>(*b));
}

// The stored model.

errors::Result<std::string> Model::ChatTemplatePath() const { return partial::ChatTemplatePath(*this); }
errors::Result<types::Config> Model::Config() const { return partial::Config(*this); }
errors::Result<std::string> Model::ConfigArchivePath() const { return partial::ConfigArchivePath(*this); }
errors::Result<types::Descriptor> Model::Descriptor() const { return partial::Descriptor(*this); }
errors::Result<std::vector<std::string>> Model::GGUFPaths() const { return partial::GGUFPaths(*this); }
errors::Result<std::string> Model::ID() const { return partial::ID(*this); }
errors::Result<std::string> Model::MMPROJPath() const { return partial::MMPROJPath(*this); }
errors::Result<std::vector<std::string>> Model::SafetensorsPaths() const { return partial::SafetensorsPaths(*this); }
errors::Result<oci::ConfigFile> Model::ConfigFile() const { return errors::Fail(errors::New("invalid for model")); }
errors::Result<digest::Digest> Model::ConfigName() const { return digest::FromBytes(raw_config_file_); }
// Computed from the stored bytes on each call, not taken from the index entry; BundleForModel uses
// the result to find the manifest and the bundle.
errors::Result<digest::Digest> Model::Digest() const { return digest::FromBytes(raw_manifest_); }
// Parses the raw text again, so the caller gets a manifest of its own and not manifest_.
errors::Result<oci::Manifest> Model::Manifest() const { return oci::ParseManifest(raw_manifest_); }

// Scans in manifest order and returns the first match. The comparison is exact, so hex in another
// case is not found, and a layer that cannot give its digest ends the search with an error.
errors::Result<std::shared_ptr<oci::Layer>> Model::LayerByDigest(const digest::Digest& d) const {
  for (const auto& l : layers_) {
    auto ld = l->Digest();
    if (!ld) return errors::Fail(strfmt::Errorf("get digest: %w", ld.error()));
    if (ld->algorithm == d.algorithm && ld->hex == d.hex) return l;
  }
  return errors::Fail(strfmt::Errorf("layer with digest %s not found", d.String()));
}

// Treats both digests as one, in line with WriteLayer, which stores layers uncompressed under
// their DiffID.
errors::Result<std::shared_ptr<oci::Layer>> Model::LayerByDiffID(const digest::Digest& d) const {
  return LayerByDigest(d);
}

}  // namespace store
