#pragma once
// The coalescer of plugin action values: values of one (plugin, op) within a window are summed into one
// run, and runs of one key never overlap. No threads and no clock of its own: the caller advances the
// clock with `acumulador_drain` and holds the lock around every call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/plugins/manifiesto.hpp"

namespace teko {

struct ClaveAccion {
  std::string plugin;
  std::string op;
  bool operator==(const ClaveAccion&) const = default;
};

struct ClaveAccionHash {
  std::size_t operator()(const ClaveAccion& k) const noexcept;
};

struct Lote {
  double total = 0;
  std::uint64_t vence_ms = 0;
};

struct EjecucionPendiente {
  std::string plugin;
  std::string op;
  double value = 0;
  bool operator==(const EjecucionPendiente&) const = default;
};

struct Acumulador {
  std::unordered_map<ClaveAccion, Lote, ClaveAccionHash> lotes;
  std::unordered_map<ClaveAccion, bool, ClaveAccionHash> en_curso;
  std::uint64_t reloj_ms = 0;
};

Acumulador acumulador_new();
// Without a window: the run to perform at once. With one: the value joins its key's batch.
std::optional<EjecucionPendiente> acumulador_push(Acumulador& a, const std::string& plugin, const std::string& op,
                                                  double value, std::optional<std::uint64_t> window_ms);
bool acumulador_is_due(const Acumulador& a, const ClaveAccion& key, const Lote& lote);
EjecucionPendiente acumulador_take_due(Acumulador& a, const ClaveAccion& key);
// Advances the clock and takes every due batch, ordered by plugin id, then op (bytewise).
std::vector<EjecucionPendiente> acumulador_drain(Acumulador& a, std::uint64_t elapsed_ms);
// The key's run ended; a batch that filled meanwhile becomes due `window_ms` from now.
void acumulador_finish(Acumulador& a, const std::string& plugin, const std::string& op, std::uint64_t window_ms);

// The window of an action: the first element of "actions" with that op decides; "coalesce"."ms" must be a
// non-negative integer. Views never coalesce.
std::optional<std::uint64_t> action_coalesce_ms(const Manifiesto& m, std::string_view op);

}  // namespace teko
