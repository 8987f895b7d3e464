#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zelmorant::sqlite {

class StatementCache;

// One prepared statement, finalized when it goes out of scope. Parameters are
// bound by their number (?1 is index 1); a statement runs only once every
// parameter is bound, so a missing argument is an error, never a NULL. Column reads are typed and strict: a
// NULL where a value is required, or a value of another storage class, is an
// error, never a silent "" or 0.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt);
    // A statement lent by `cache`: going out of scope resets it, clears its
    // bindings and gives it back instead of finalizing it.
    Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache);
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding.
    Status bind_null(int index);
    Status bind_text(int index, std::string_view value);
    Status bind_int64(int index, std::int64_t value);

    Status bind(int index, std::nullopt_t) { return bind_null(index); }
    Status bind(int index, std::nullptr_t) { return bind_null(index); }
    Status bind(int index, std::string_view value) { return bind_text(index, value); }
    Status bind(int index, const std::string& value) { return bind_text(index, value); }
    Status bind(int index, const char* value) { return bind_text(index, value); }
    Status bind(int index, bool value) { return bind_int64(index, value ? 1 : 0); }
    template <std::integral I>
    requires(!std::same_as<I, bool>) Status bind(int index, I value) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail("integer parameter out of range");
        }
        return bind_int64(index, static_cast<std::int64_t>(value));
    }
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind_null(index);
        return bind(index, *value);
    }

    // Binds the arguments to ?1, ?2, ... in order.
    template <class... Args>
    Status bind_all(const Args&... args) {
        Status status;
        int index = 0;
        ((status = status ? bind(++index, args) : status), ...);
        return status;
    }

    // Runs one step: true when a row is available, false when done.
    Result<bool> step();
    // Steps until done; for statements that yield no rows.
    Status run();
    Status reset();

    int parameter_count() const { return static_cast<int>(bound_.size()); }
    int column_count() const;
    std::string column_name(int index) const;
    bool is_null(int index) const;

    // Typed column reads.
    Result<std::string> text(int index) const;
    Result<std::optional<std::string>> optional_text(int index) const;
    Result<std::int64_t> int64(int index) const;
    Result<std::optional<std::int64_t>> optional_int64(int index) const;
    // Any integer other than 0 is true.
    Result<bool> boolean(int index) const;
    template <std::integral I>
    Result<I> integer(int index) const {
        auto v = int64(index);
        if (!v) return tl::unexpected(v.error());
        return narrow<I>(index, *v);
    }
    template <std::integral I>
    Result<std::optional<I>> optional_integer(int index) const {
        auto v = optional_int64(index);
        if (!v) return tl::unexpected(v.error());
        if (!*v) return std::optional<I>();
        auto n = narrow<I>(index, **v);
        if (!n) return tl::unexpected(n.error());
        return std::optional<I>(*n);
    }

    // Generic read for record mapping: std::string, std::optional<std::string>,
    // bool, integers and optional integers.
    template <class T>
    Result<T> get(int index) const;

    explicit operator bool() const { return stmt_ != nullptr; }

private:
    template <std::integral I>
    Result<I> narrow(int index, std::int64_t v) const {
        if (!std::in_range<I>(v)) return fail(range_message(index, v));
        return static_cast<I>(v);
    }
    Status check_index(int index) const;
    Status check_bound() const;
    void mark_bound(int index);
    Status expect_type(int index, int type, const char* wanted) const;
    std::string range_message(int index, std::int64_t v) const;

    friend class Connection;
    void release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    StatementCache* cache_ = nullptr;
    std::vector<bool> bound_;  // by parameter index - 1
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using type = T;
};
}  // namespace detail

template <class T>
Result<T> Statement::get(int index) const {
    if constexpr (std::same_as<T, std::string>) {
        return text(index);
    } else if constexpr (std::same_as<T, bool>) {
        return boolean(index);
    } else if constexpr (std::integral<T>) {
        return integer<T>(index);
    } else if constexpr (detail::is_optional<T>::value) {
        using U = typename detail::is_optional<T>::type;
        if constexpr (std::same_as<U, std::string>) {
            return optional_text(index);
        } else {
            static_assert(std::integral<U> && !std::same_as<U, bool>, "unsupported column type");
            return optional_integer<U>(index);
        }
    } else {
        static_assert(sizeof(T) == 0, "unsupported column type");
    }
}

}  // namespace zelmorant::sqlite
