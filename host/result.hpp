// What a step of the host gives back: its value, or a failure worth a line.
#pragma once

#include "pcxplugin.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// A count and its noun, as reasons and messages say it: "1 page", "3 pages".
inline std::string plural(long long n, const char *word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The page a failure concerns (0: the file as a whole) and why.
struct Failure {
    DWORD page = 0;
    std::string reason;
};

template <class T = std::monostate>
class [[nodiscard]] Result {
public:
    Result()
        requires std::is_same_v<T, std::monostate>
    = default;
    Result(T value) : v_(std::move(value)) {}
    Result(Failure f) : v_(std::move(f)) {}

    explicit operator bool() const { return v_.index() == 0; }
    T &operator*() { return std::get<0>(v_); }
    const T &operator*() const { return std::get<0>(v_); }
    T *operator->() { return &std::get<0>(v_); }
    const T *operator->() const { return &std::get<0>(v_); }
    const Failure &failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

using Status = Result<>;
