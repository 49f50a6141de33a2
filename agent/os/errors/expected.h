/*
 * Keeps a value or an error in one variant, index 0 for the value and index 1 for the error. A
 * failure enters through unexpected_type or Error's own conversion operator, and leaves through
 * error() or as the exception the policy throws. The value() overloads run check() before they
 * read the variant, and the dereference operators go through value(), so they throw in the same
 * way.
 */
#pragma once

// The result of a fallible operation: its value, or the Error that explains why there is none.
// Reading the value of a failed result throws that Error.

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include "os/errors/error.h"

namespace zorv::ex {

// Marks an error on its way into an expected, so that the constructors can tell it from a value
// even where T could be built from an E.
template <typename E>
class unexpected_type {
public:
    explicit unexpected_type(E const& e) : m_error(e) {}
    explicit unexpected_type(E&& e) : m_error(std::move(e)) {}
    E const& value() const& noexcept { return m_error; }
    E&& value() && noexcept { return std::move(m_error); }

private:
    E m_error;
};

// Decay strips the reference and const, so an lvalue Error gives an unexpected_type<Error> with a
// copy inside, while an rvalue is moved in.
template <typename E>
unexpected_type<std::decay_t<E>> make_unexpected(E&& e) {
    return unexpected_type<std::decay_t<E>>(std::forward<E>(e));
}

// The copy is made as a plain Error, so an object of a derived class reaches the handlers sliced.
struct throw_exception_type_policy {
    [[noreturn]] void operator()(Error const& e) const { throw Error(e); }
};

namespace detail {
// A variant cannot hold void, so a successful result of void stores this empty type instead.
struct Success {};
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, Success, T>;
} // namespace detail

template <typename T, typename E, typename Policy>
class expected {
    using V = detail::Stored<T>;

public:
    using value_type = T;
    using error_type = E;

    // Success of a result of void.
    template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>>
    expected() : m_state(std::in_place_index<0>) {}

    // The exclusions stop this greedy template from taking an expected, an unexpected_type or an
    // Error-like argument as a value whenever V happens to be constructible from it.
    template <typename U = V,
              typename = std::enable_if_t<
                  !std::is_void_v<T> && std::is_constructible_v<V, U&&> &&
                  !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                  !std::is_same_v<std::remove_cvref_t<U>, unexpected_type<E>> &&
                  !std::is_base_of_v<E, std::remove_cvref_t<U>>>>
    expected(U&& value) : m_state(std::in_place_index<0>, std::forward<U>(value)) {}

    expected(unexpected_type<E> const& u) : m_state(std::in_place_index<1>, u.value()) {}
    expected(unexpected_type<E>&& u) : m_state(std::in_place_index<1>, std::move(u).value()) {}

    expected(expected const&) = default;
    // A moved-from result keeps its index, so has_value() answers as before although the content
    // has been moved out.
    expected(expected&&) = default;
    expected& operator=(expected const&) = default;
    expected& operator=(expected&&) = default;

    bool has_value() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Throws the held Error through the policy; an empty result raises bad_variant_access.
    decltype(auto) value() & {
        check();
        if constexpr (!std::is_void_v<T>) return std::get<0>(m_state);
    }
    decltype(auto) value() const& {
        check();
        if constexpr (!std::is_void_v<T>) return std::get<0>(m_state);
    }
    // The result refers into this object, so it must be copied or moved from before a temporary
    // expected is destroyed.
    decltype(auto) value() && {
        check();
        if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(m_state));
    }
    // A copy, so that a constant temporary's text outlives it.
    auto value() const&& {
        check();
        if constexpr (!std::is_void_v<T>) return V(std::get<0>(m_state));
    }

    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    U& operator*() & { return value(); }
    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    U const& operator*() const& { return value(); }
    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    U* operator->() { return &value(); }
    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    U const* operator->() const { return &value(); }

    // The held Error; in any other state, bad_variant_access.
    E const& error() const& { return std::get<1>(m_state); }
    E& error() & { return std::get<1>(m_state); }
    E&& error() && { return std::move(std::get<1>(m_state)); }

private:
    // The policy must not return: for a void result nothing after it would stop a failure from
    // passing as success.
    void check() const {
        if (m_state.index() == 1) Policy{}(std::get<1>(m_state));
        if (m_state.valueless_by_exception()) throw std::bad_variant_access();
    }

    std::variant<V, E> m_state;
};

// The first element equal to value, or the range's end.
template <typename Range, typename T>
auto find(Range& range, T const& value) {
    return std::find(std::begin(range), std::end(range), value);
}

template <typename Range, typename Predicate>
bool any_of(Range const& range, Predicate predicate) {
    return std::any_of(std::begin(range), std::end(range), predicate);
}

} // namespace zorv::ex

namespace zorv {
template <typename T, typename E, typename Policy>
Error::operator ex::expected<T, E, Policy>() const {
    return ex::expected<T, E, Policy>(ex::unexpected_type<E>(*this));
}
} // namespace zorv
