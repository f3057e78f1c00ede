#pragma once

// The outcome of a call that may fail: a value, or a Failure that the value
// notation can show. Seams return these instead of throwing, so no failure
// crosses a seam boundary unnoticed.

#include "value_notation.h"

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace sonvara {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    [[nodiscard]] T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    [[nodiscard]] const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    [[nodiscard]] T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    [[nodiscard]] const Failure& failure() const {
        assert(!ok());
        return std::get<1>(v_);
    }

private:
    std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : f_(std::move(failure)) {}

    [[nodiscard]] bool ok() const { return !f_.has_value(); }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const Failure& failure() const {
        assert(!ok());
        return *f_;
    }

private:
    std::optional<Failure> f_;
};

}  // namespace sonvara
