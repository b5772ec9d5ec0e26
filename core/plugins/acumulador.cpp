/*
 * Sums the values pushed for one plugin and op, and hands the total out once its deadline passes
 * on a clock that only acumulador_drain advances. Taking a batch marks its key as running, which
 * holds back later batches of that key. Every drained run therefore needs a call to
 * acumulador_finish, or its key stays blocked.
 */
#include "core/plugins/acumulador.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace teko {

namespace {

// Compares before adding, so a huge window gives a deadline at the maximum instead of wrapping to
// one already past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::size_t ClaveAccionHash::operator()(const ClaveAccion& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.plugin);
  // Mixing in h makes the order of the two strings count; a plain xor would give 0 whenever they
  // are equal.
  return h ^ (std::hash<std::string>{}(k.op) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Acumulador acumulador_new() { return Acumulador{}; }

std::optional<EjecucionPendiente> acumulador_push(Acumulador& a, const std::string& plugin, const std::string& op,
                                                  double value, std::optional<std::uint64_t> window_ms) {
  if (!window_ms) return EjecucionPendiente{plugin, op, value};
  auto [it, created] = a.lotes.try_emplace(ClaveAccion{plugin, op});
  // Only the first value sets the deadline: opened at 100 with a window of 50, the batch is due at
  // 150 however many values follow.
  if (created) it->second.vence_ms = saturating_add(a.reloj_ms, *window_ms);
  it->second.total += value;
  return std::nullopt;
}

bool acumulador_is_due(const Acumulador& a, const ClaveAccion& key, const Lote& lote) {
  return a.reloj_ms >= lote.vence_ms && (a.en_curso.empty() || !a.en_curso.contains(key));
}

EjecucionPendiente acumulador_take_due(Acumulador& a, const ClaveAccion& key) {
  auto node = a.lotes.extract(key);
  a.en_curso[key] = true;
  return EjecucionPendiente{key.plugin, key.op, node.empty() ? 0.0 : node.mapped().total};
}

std::vector<EjecucionPendiente> acumulador_drain(Acumulador& a, std::uint64_t elapsed_ms) {
  a.reloj_ms = saturating_add(a.reloj_ms, elapsed_ms);
  // Keys are copied out first, because taking a batch removes it from the map being walked.
  std::vector<ClaveAccion> due;
  for (const auto& [key, lote] : a.lotes)
    if (acumulador_is_due(a, key, lote)) due.push_back(key);
  std::vector<EjecucionPendiente> runs;
  runs.reserve(due.size());
  for (const auto& key : due) runs.push_back(acumulador_take_due(a, key));
  std::sort(runs.begin(), runs.end(), [](const EjecucionPendiente& x, const EjecucionPendiente& y) {
    if (x.plugin != y.plugin) return x.plugin < y.plugin;
    return x.op < y.op;
  });
  return runs;
}

void acumulador_finish(Acumulador& a, const std::string& plugin, const std::string& op, std::uint64_t window_ms) {
  ClaveAccion key{plugin, op};
  a.en_curso.erase(key);
  // Replaces the old deadline, even one already past: at clock 200 with a window of 50, a batch
  // due at 150 now waits until 250.
  if (auto it = a.lotes.find(key); it != a.lotes.end()) it->second.vence_ms = saturating_add(a.reloj_ms, window_ms);
}

std::optional<std::uint64_t> action_coalesce_ms(const Manifiesto& m, std::string_view op) {
  auto actions = m.doc().find("actions");
  if (!m.doc().is_object() || actions == m.doc().end() || !actions->is_array()) return std::nullopt;
  for (const auto& e : *actions) {
    if (!e.is_object()) continue;
    auto eop = e.find("op");
    if (eop == e.end() || !eop->is_string() || eop->get_ref<const std::string&>() != op) continue;
    auto c = e.find("coalesce");
    if (c == e.end() || !c->is_object()) return std::nullopt;
    auto ms = c->find("ms");
    if (ms == c->end()) return std::nullopt;
    return json_unsigned(&*ms);
  }
  return std::nullopt;
}

}  // namespace teko
