#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace halvorin::testsupport {

// A table row's text: written out, or a prefix followed by one character repeated. The repeated part is made only
// when a test asks for the text, since every process of a test program registers every row of every table, and rows
// of tens of MiB made each of those processes slow.
class CaseText {
public:
    CaseText(std::string text)
        : m_prefix(std::move(text)) {}
    CaseText(const char* text)
        : m_prefix(text) {}
    CaseText(std::string prefix, std::size_t count, char fill)
        : m_prefix(std::move(prefix))
        , m_count(count)
        , m_fill(fill) {}

    std::string text() const {
        std::string text;
        text.reserve(m_prefix.size() + m_count);
        text.append(m_prefix).append(m_count, m_fill);
        return text;
    }

private:
    std::string m_prefix;
    std::size_t m_count = 0;
    char m_fill = '\0';
};

} // namespace halvorin::testsupport
