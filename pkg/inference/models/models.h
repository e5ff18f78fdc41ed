#pragma once
// The model-management API's views of a stored model and the completion of
// the short model names that clients send to it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/distribution/types/types.h"
#include "pkg/errors/error.h"
#include "pkg/json/writer.h"

namespace models {

// The Hugging Face hub's short domain; names on it are read in lower case.
inline constexpr std::string_view kHuggingFaceShortDomain = "hf.co";

// The record of GET /models: {"id","tags" (left out when empty),"created","config"}.
struct Model {
  std::string ID;
  std::vector<std::string> Tags;
  std::int64_t Created = 0;  // whole seconds since the Unix epoch; 0 when unknown
  types::Config Config;
};

// An entry of the OpenAI model list.
struct OpenAIModel {
  std::string ID;  // the first tag, or the model ID when there is none
  std::string Object = "model";
  std::int64_t Created = 0;
  std::string OwnedBy = "vornik";
};

struct OpenAIModelList {
  std::string Object = "list";
  std::vector<OpenAIModel> Data;  // written as [] when empty, never null
};

void WriteJSON(json::Writer& w, const Model& m);
void WriteJSON(json::Writer& w, const std::vector<Model>& list);
void WriteJSON(json::Writer& w, const OpenAIModel& m);
void WriteJSON(json::Writer& w, const OpenAIModelList& l);

// Completes a client's short name: "mymodel" -> "ai/mymodel:latest",
// "org/model" -> "org/model:latest". A name whose first component names a
// registry host (it holds "." or ":") only gains ":latest" when it has no
// colon at all; a bare model ID ("sha256:" and 64 hex digits) is left as it
// is, so the IDs that the OpenAI list hands out can be looked up again.
std::string NormalizeModelName(std::string_view model);

// Whole seconds since the Unix epoch of the descriptor's created time, 0 without one.
std::int64_t CreatedSeconds(const types::Descriptor& d);

errors::Result<Model> ToModel(const types::Model& m);
errors::Result<OpenAIModel> ToOpenAI(const types::Model& m);
errors::Result<OpenAIModelList> ToOpenAIList(const std::vector<std::shared_ptr<types::Model>>& list);

}  // namespace models
