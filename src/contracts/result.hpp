#pragma once
// The one way a facility or a service says it failed: a Result holds either its value or a Failure with the
// text that explains it. `Result<>` is the result of an operation without a value: `return {};` succeeds,
// `return Failure{"..."};` fails.
#include <string>
#include <utility>
#include <variant>

namespace teko {

struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};

template <class T = std::monostate>
class Result : public std::variant<T, Failure> {
 public:
  using std::variant<T, Failure>::variant;
  using std::variant<T, Failure>::operator=;

  bool ok() const { return this->index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(*this); }
  const T& value() const& { return std::get<0>(*this); }
  T&& value() && { return std::get<0>(std::move(*this)); }

  // The failure's text; empty on success.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(*this).text;
  }
};

}  // namespace teko
