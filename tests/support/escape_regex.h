// Escaping text for a death test's regular expression, for the tests of every flavour.
#pragma once

#include <cstring>
#include <string>

namespace test {

// `text` with every character that a death-test regular expression gives a meaning escaped.
inline std::string EscapeRegex(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace test
