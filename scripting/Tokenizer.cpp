// The words of a command line; see Tokenizer.h.
#include "scripting/Tokenizer.h"

#include <cstring>

namespace Tav {

namespace {

// White space as the classic locale classifies it (the server never sets
// another): space, tab, line feed, vertical tab, form feed, carriage return.
bool IsLineSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls take(word) for each word of the line, in order, until it returns
// false. A word is a match of [^\s"']+|"[^"]*"|'[^']*' (alternatives tried in
// that order at each position, matches taken from left to right without
// overlap), cleaned: a double-quoted match loses its quotes; the other
// forms can hold neither white space nor a double quote at their ends.
// Every character is looked at a bounded number of times: an unpaired quote
// is found by one search to the end, after which no quote of its kind is
// left.
template <class Take>
void ScanWords(std::string_view line, Take&& take) {
    const char* p = line.data();
    const char* const end = p + line.size();
    while (p < end) {
        const char c = *p;
        if (c == '"' || c == '\'') {
            const void* found = std::memchr(p + 1, c, static_cast<size_t>(end - p - 1));
            if (!found) {
                ++p;  // begins no word
                continue;
            }
            const char* close = static_cast<const char*>(found);
            const bool more = c == '"' ? take(std::string_view(p + 1, static_cast<size_t>(close - p - 1)))
                                       : take(std::string_view(p, static_cast<size_t>(close + 1 - p)));
            if (!more) return;
            p = close + 1;
        } else if (IsLineSpace(c)) {
            ++p;
        } else {
            const char* q = p + 1;
            while (q < end && !IsLineSpace(*q) && *q != '"' && *q != '\'') ++q;
            if (!take(std::string_view(p, static_cast<size_t>(q - p)))) return;
            p = q;
        }
    }
}

}  // namespace

TokenizedLine TokenizeFirst(std::string_view line, size_t keep) {
    TokenizedLine words;
    ScanWords(line, [&](std::string_view word) {
        if (words.first.size() < keep) words.first.emplace_back(word);
        ++words.count;
        return true;
    });
    return words;
}

std::vector<std::string> Tokenize(std::string_view line) { return TokenizeFirst(line, static_cast<size_t>(-1)).first; }

}  // namespace Tav
