// Comparison of JSON documents that also checks each number's JSON type
// (signed, unsigned, floating), which plain equality ignores.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace VxqTest {

using json = nlohmann::json;

// Compares two JSON documents recursively and reports the path of the first difference.
// SameTypedJson is the assertion entry point; it starts sameTypedJson with an empty path, which
// grows by one key or index per level, and kindOf names the number types in the message. For
// example, {"a":[1,2]} parsed from text against {"a":[1,2.0]} reports "/a/1: unsigned vs float (2
// vs 2.0)".
inline std::string kindOf(const json& value)
{
    // Must come before the integer test, because is_number_integer is also true for unsigned
    // values.
    if (value.is_number_unsigned())
        return "unsigned";
    if (value.is_number_integer())
        return "integer";
    if (value.is_number_float())
        return "float";
    return value.type_name();
}

inline bool sameTypedJson(const json& a, const json& b, std::string& where)
{
    // Checked before any value, since json equality converts between number types and would accept
    // 1 == 1.0.
    if (a.type() != b.type()) {
        where += ": " + kindOf(a) + " vs " + kindOf(b) + " (" + a.dump() + " vs " + b.dump() + ")";
        return false;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            where += ": keys differ";
            return false;
        }
        // With equal sizes, finding every key of a in b proves the key sets match, so no reverse
        // pass is needed. The contains check must also precede b[it.key()], as a const lookup does
        // not tolerate a missing key.
        for (auto it = a.begin(); it != a.end(); ++it) {
            if (!b.contains(it.key())) {
                where += ": missing " + it.key();
                return false;
            }
            // The path is extended in a copy, so siblings that match leave no trace in where.
            std::string inner = where + "/" + it.key();
            if (!sameTypedJson(*it, b[it.key()], inner)) {
                where = inner;
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            where += ": sizes differ";
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            std::string inner = where + "/" + std::to_string(i);
            if (!sameTypedJson(a[i], b[i], inner)) {
                where = inner;
                return false;
            }
        }
        return true;
    }
    if (a != b) {
        where += ": " + a.dump() + " vs " + b.dump();
        return false;
    }
    return true;
}

inline ::testing::AssertionResult SameTypedJson(const json& actual, const json& expected)
{
    std::string where;
    if (sameTypedJson(actual, expected, where))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at " << (where.empty() ? "/" : where) << "\nactual:   " << actual.dump()
                                         << "\nexpected: " << expected.dump();
}

} // namespace VxqTest
