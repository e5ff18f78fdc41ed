#pragma once
// printf-style formatting with the service's placeholders: %v (default form:
// an error's message, a list as "[a b]"), %s, %q (Go-style quoted text), %d,
// %t, %x, %f with precision (%.2f), %% and %w (an error's message, kept as a
// cause by Errorf). Width and the '-' and '0' flags apply to every verb.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"

namespace strfmt {

// One formatting argument, already reduced to a small set of kinds.
struct Arg {
  using List = std::vector<std::string>;
  std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, errors::Error, List> v;
};

template <class T>
Arg MakeArg(const T& value);

// Printable as Go's unicode.IsPrint: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrint(char32_t c);

// s without leading and trailing ASCII white space (" \t\n\r\v\f").
std::string_view TrimSpace(std::string_view s);

// Quotes text the way %q does: double quotes, \a \b \f \n \r \t \v \\ \"
// escapes, \xNN for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for
// characters that are not printable.
std::string Quote(std::string_view text);

// Formats with already-converted arguments; %w arguments are appended to
// causes when it is given.
std::string FormatArgs(std::string_view format, const std::vector<Arg>& args,
                       std::vector<errors::Error>* causes = nullptr);

template <class... Ts>
std::string Sprintf(std::string_view format, const Ts&... args) {
  return FormatArgs(format, std::vector<Arg>{MakeArg(args)...});
}

// An error with the formatted text; every "%w" argument stays a cause, so
// errors::Is and errors::As still find it.
template <class... Ts>
errors::Error Errorf(std::string_view format, const Ts&... args) {
  std::vector<errors::Error> causes;
  std::string msg = FormatArgs(format, std::vector<Arg>{MakeArg(args)...}, &causes);
  return errors::WithCauses(std::move(msg), std::move(causes));
}

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
// Types that print themselves: a String() member.
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
}  // namespace detail

template <class T>
Arg MakeArg(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Arg{value};
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    return Arg{value};
  } else if constexpr (std::is_same_v<D, char>) {
    return Arg{std::string(1, value)};
  } else if constexpr (std::is_enum_v<D>) {
    if constexpr (detail::HasString<D>) return Arg{value.String()};
    return Arg{static_cast<std::int64_t>(value)};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Arg{static_cast<std::int64_t>(value)};
  } else if constexpr (std::is_integral_v<D>) {
    return Arg{static_cast<std::uint64_t>(value)};
  } else if constexpr (std::is_floating_point_v<D>) {
    return Arg{static_cast<double>(value)};
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Arg{std::string(std::string_view(value))};
  } else if constexpr (detail::HasString<D>) {
    return Arg{std::string(value.String())};
  } else if constexpr (detail::IsOptional<D>::value) {
    if (!value) return Arg{std::string("<nil>")};
    return MakeArg(*value);
  } else if constexpr (detail::IsVector<D>::value) {
    Arg::List items;
    for (const auto& item : value) {
      Arg a = MakeArg(item);
      items.push_back(FormatArgs("%v", {a}));
    }
    return Arg{std::move(items)};
  } else {
    static_assert(sizeof(D) == 0, "strfmt: unsupported argument type");
  }
}

}  // namespace strfmt
