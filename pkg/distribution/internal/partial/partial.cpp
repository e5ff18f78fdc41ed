/*
 * Works out a model's ID, config, descriptor and layer paths from its raw manifest, raw config and
 * layer list, and opens layer files for reading. The detail functions take the caller's Result as
 * it is, so a failed fetch is wrapped with context here. ConfigOf and DescriptorOf go through
 * ConfigFileOf, and OnePathOf goes through PathsOf, so their messages nest.
 */
#include "pkg/distribution/internal/partial/partial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/strfmt/strfmt.h"

namespace partial {

namespace {

// Owns the descriptor: the destructor closes it unless Close already did. A value of -1 marks it
// as closed.
class File final : public io::ReadCloser {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // The end of the file is reported as ErrEOF and not as a count of 0. The buffer must not be
  // empty, since a count of 0 is taken as the end.
  errors::Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return errors::Fail(io::ErrClosed);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return errors::Fail(io::ErrEOF);
      if (errno != EINTR) return errors::Fail(io::FromErrno("read", errno));
    }
  }
  errors::Status Close() override {
    if (fd_ < 0) return errors::Fail(io::ErrClosed);
    int rc = ::close(fd_);
    // Reset even when close failed, so the destructor does not close the same number again after
    // it may have been reused.
    fd_ = -1;
    if (rc != 0) return errors::Fail(io::FromErrno("close", errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

errors::Result<std::unique_ptr<io::ReadCloser>> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(io::FromErrno("open " + path, errno));
  return std::unique_ptr<io::ReadCloser>(std::make_unique<File>(fd));
}

// Each call opens the file anew, so readers of one layer keep separate positions.
errors::Result<std::unique_ptr<io::ReadCloser>> Layer::Compressed() const { return OpenFile(path_); }

namespace detail {

// The ID is the digest of the manifest bytes, so a change to the manifest gives another ID.
errors::Result<std::string> IDOf(const errors::Result<std::string>& raw_manifest) {
  if (!raw_manifest) return errors::Fail(strfmt::Errorf("get digest: %w", raw_manifest.error()));
  return digest::FromBytes(*raw_manifest).String();
}

errors::Result<types::ConfigFile> ConfigFileOf(const errors::Result<std::string>& raw_config) {
  if (!raw_config) return errors::Fail(strfmt::Errorf("get raw config file: %w", raw_config.error()));
  auto cf = types::ParseConfigFile(*raw_config);
  if (!cf) return errors::Fail(strfmt::Errorf("unmarshal : %w", cf.error()));
  return cf;
}

errors::Result<types::Config> ConfigOf(const errors::Result<std::string>& raw_config) {
  auto cf = ConfigFileOf(raw_config);
  if (!cf) return errors::Fail(strfmt::Errorf("config file: %w", cf.error()));
  return cf->config;
}

errors::Result<types::Descriptor> DescriptorOf(const errors::Result<std::string>& raw_config) {
  auto cf = ConfigFileOf(raw_config);
  if (!cf) return errors::Fail(strfmt::Errorf("config file: %w", cf.error()));
  return cf->descriptor;
}

// Collects paths in layer order. Having no layer of the type gives an empty list and not an error.
errors::Result<std::vector<std::string>> PathsOf(const errors::Result<std::vector<std::shared_ptr<oci::Layer>>>& layers,
                                                 std::string_view media_type) {
  if (!layers) return errors::Fail(strfmt::Errorf("get layers: %w", layers.error()));
  std::vector<std::string> paths;
  for (const auto& l : *layers) {
    auto mt = l->MediaType();
    // A layer whose media type cannot be read is passed over like one of another type.
    if (!mt || *mt != media_type) continue;
    // Only partial::Layer knows a file path. One matching layer of another class fails the whole
    // call, even if paths were found before it.
    const auto* local = dynamic_cast<const Layer*>(l.get());
    if (local == nullptr) return errors::Fail(strfmt::Errorf("%s Layer is not available locally", media_type));
    paths.push_back(local->Path());
  }
  return paths;
}

// Demands exactly one match, so the caller never gets an arbitrary choice: two projector layers
// give "found 2 files of type". The argument what appears only in error text.
errors::Result<std::string> OnePathOf(const errors::Result<std::vector<std::shared_ptr<oci::Layer>>>& layers,
                                      std::string_view media_type, std::string_view what) {
  auto paths = PathsOf(layers, media_type);
  if (!paths) return errors::Fail(strfmt::Errorf("get %s layer paths: %w", what, paths.error()));
  if (paths->empty()) {
    return errors::Fail(strfmt::Errorf("model does not contain any layer of type %q", media_type));
  }
  if (paths->size() > 1) {
    return errors::Fail(strfmt::Errorf("found %d files of type %q, expected exactly 1", paths->size(), media_type));
  }
  return (*paths)[0];
}

}  // namespace detail

}  // namespace partial
