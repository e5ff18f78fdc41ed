/*
 * Completes the model names clients send and turns stored models into the API's records and their
 * JSON. ToModel and ToOpenAI query a types::Model step by step and stop at the first failure,
 * wrapping it with the step's name; ToOpenAIList runs ToOpenAI over a whole list. The WriteJSON
 * overloads then write those records in a fixed key order, the list forms calling the
 * single-record ones. NormalizeModelName stands apart and works on text alone, looking nothing up.
 */
#include "pkg/inference/models/models.h"

#include <algorithm>
#include <cctype>

#include "pkg/strfmt/strfmt.h"

namespace models {

namespace {

bool IsBareModelID(std::string_view s) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length, 7 + 64 = 71, is tested before the digits, so the iterator arithmetic below stays
  // inside s. Upper-case hex is refused.
  if (s.size() != kPrefix.size() + 64 || !s.starts_with(kPrefix)) return false;
  return std::all_of(s.begin() + kPrefix.size(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string NormalizeModelName(std::string_view model) {
  if (model.empty()) return std::string();
  // Must come before the split at the colon, which would turn the ID into "ai/sha256:<hex>".
  if (IsBareModelID(model)) return std::string(model);

  std::string s(model);
  std::string hf_prefix = std::string(kHuggingFaceShortDomain) + "/";
  if (s.starts_with(hf_prefix)) {
    // Lowers the tag too. The lambda takes unsigned char because std::tolower is undefined for
    // negative char values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }

  // A first component holding "." or ":" is a registry host (a port counts),
  // as the reference parser reads it.
  size_t slash = s.find('/');
  if (slash != std::string::npos && slash > 0) {
    std::string_view host(s.data(), slash);
    if (host.find('.') != std::string_view::npos || host.find(':') != std::string_view::npos) {
      // Searches the whole name, so a port also counts: "localhost:5000/org/model" gains no tag.
      if (s.find(':') == std::string::npos) s += ":latest";
      return s;
    }
  }

  std::string name = s;
  std::string tag = "latest";
  // Splits at the first colon and rejoins with one below, so "a:b:c" gives "ai/a:b:c" and
  // "model@sha256:<hex>" keeps its digest.
  if (size_t colon = s.find(':'); colon != std::string::npos) {
    name = s.substr(0, colon);
    tag = s.substr(colon + 1);
  }
  if (name.find('/') == std::string::npos) name = "ai/" + name;
  return name + ":" + tag;
}

// A time within the epoch's first second also gives 0, so 0 alone doesn't prove the time is
// missing.
std::int64_t CreatedSeconds(const types::Descriptor& d) { return d.created ? d.created->unix_seconds : 0; }

errors::Result<Model> ToModel(const types::Model& m) {
  auto desc = m.Descriptor();
  if (!desc) return errors::Fail(strfmt::Errorf("get descriptor: %w", desc.error()));
  auto id = m.ID();
  if (!id) return errors::Fail(strfmt::Errorf("get id: %w", id.error()));
  auto cfg = m.Config();
  if (!cfg) return errors::Fail(strfmt::Errorf("get config: %w", cfg.error()));
  Model out;
  out.ID = *id;
  out.Tags = m.Tags();
  out.Created = CreatedSeconds(*desc);
  out.Config = *cfg;
  return out;
}

errors::Result<OpenAIModel> ToOpenAI(const types::Model& m) {
  auto desc = m.Descriptor();
  if (!desc) return errors::Fail(strfmt::Errorf("get descriptor: %w", desc.error()));
  auto id = m.ID();
  if (!id) return errors::Fail(strfmt::Errorf("get model ID: %w", id.error()));
  OpenAIModel out;
  auto tags = m.Tags();
  out.ID = tags.empty() ? *id : tags.front();
  out.Created = CreatedSeconds(*desc);
  return out;
}

// One model that can't be converted fails the whole list; the entries made before it are dropped.
errors::Result<OpenAIModelList> ToOpenAIList(const std::vector<std::shared_ptr<types::Model>>& list) {
  OpenAIModelList out;
  for (const auto& m : list) {
    auto o = ToOpenAI(*m);
    if (!o) return errors::Fail(strfmt::Errorf("convert model: %w", o.error()));
    out.Data.push_back(std::move(*o));
  }
  return out;
}

void WriteJSON(json::Writer& w, const Model& m) {
  w.BeginObject();
  w.Key("id");
  w.String(m.ID);
  if (!m.Tags.empty()) {
    w.Key("tags");
    w.BeginArray();
    for (const auto& t : m.Tags) w.String(t);
    w.EndArray();
  }
  w.Key("created");
  w.Int(m.Created);
  w.Key("config");
  types::WriteConfig(w, m.Config);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const std::vector<Model>& list) {
  w.BeginArray();
  for (const auto& m : list) WriteJSON(w, m);
  w.EndArray();
}

void WriteJSON(json::Writer& w, const OpenAIModel& m) {
  w.BeginObject();
  w.Key("id");
  w.String(m.ID);
  w.Key("object");
  w.String(m.Object);
  w.Key("created");
  w.Int(m.Created);
  w.Key("owned_by");
  w.String(m.OwnedBy);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const OpenAIModelList& l) {
  w.BeginObject();
  w.Key("object");
  w.String(l.Object);
  w.Key("data");
  w.BeginArray();
  for (const auto& m : l.Data) WriteJSON(w, m);
  w.EndArray();
  w.EndObject();
}

}  // namespace models
