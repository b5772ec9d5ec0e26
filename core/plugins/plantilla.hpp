#pragma once
// Request templates of plugins: placeholder expansion and the requests of actions, views and the test.
// Pure logic: the caller hands in the manifest and the settings values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/plugins/manifiesto.hpp"

namespace teko {

// The context of one expansion; null pointers are absent members (a present JSON null response is not).
struct DatosPlantilla {
  std::optional<double> value;
  const Json* settings = nullptr;
  const Json* response = nullptr;
};

struct PeticionPlugin {
  std::string method;
  std::string url;
  std::uint64_t timeout_ms = 5000;
  std::uint32_t retries = 0;
};

struct ErrorPeticion {
  enum class Kind { UnknownPlaceholder, NoResponse, UnknownOp, OpWithoutRequest };
  Kind kind;
  std::string text;
};

inline constexpr std::uint64_t kDefaultPluginTimeoutMs = 5000;
// The longest a plugin's request may take, whatever its "timeoutMs" asks: a key press or a key screen's value
// that takes longer is no answer anyone is still waiting for, and a larger figure (up to 2^64 - 1 ms) would
// let a server that never answers hold the request's thread for good.
inline constexpr std::uint64_t kMaxPluginTimeoutMs = 30000;
// The most extra attempts a test makes, whatever its "retries" asks.
inline constexpr std::uint32_t kMaxTestRetries = 5;

using TemplateResult = std::variant<std::string, ErrorPeticion>;
using RequestResult = std::variant<PeticionPlugin, ErrorPeticion>;

// The text a number puts in a template: whole values as 64-bit integers (saturated), others in the
// shortest plain decimal form, "NaN", "inf", "-inf".
std::string value_text(double v);
// The text a JSON value puts in a template.
std::string json_to_text(const Json& v);
// Query-component encoding of UTF-8 text.
std::string percent_encode(std::string_view text);
TemplateResult expand_template(std::string_view tmpl, const DatosPlantilla& data);

RequestResult build_action_request(const Manifiesto& m, const Json& request, const DatosPlantilla& data,
                                   std::uint32_t retries);
RequestResult request_for_op(const Manifiesto& m, std::string_view op, std::optional<double> value,
                             const Json& settings);
RequestResult build_test_request(const Manifiesto& m, const Json& settings);

std::string fmt_request_error(const ErrorPeticion& e);
std::string fmt_template_error(const ErrorPeticion& e);

// Full Unicode upper-casing (root locale).
std::string upper_case_full(std::string_view text);

}  // namespace teko
