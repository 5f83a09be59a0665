// The words of a command line (scripting/Tokenizer.h): the cases that show
// the rule, and every mix of its characters against the expression that
// defines it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include "scripting/Tokenizer.h"

namespace Tav {
namespace {

struct TokenCase {
    std::string line;
    std::vector<std::string> tokens;
};

TEST(TokenizerTest, SplitsOnWhiteSpaceAndQuotes) {
    const std::vector<TokenCase> cases = {
        {"say hello", {"say", "hello"}},
        {"  say \t hello  ", {"say", "hello"}},
        {"say \"hello world\"", {"say", "hello world"}},
        {"say 'hello world'", {"say", "'hello world'"}},
        {"say \"\"", {"say", ""}},
        {"\"\"\"\"", {"", ""}},
        {"\" \"", {" "}},
        {"ab\"cd\"", {"ab", "cd"}},
        {"\"a\"b", {"a", "b"}},
        {"ab'cd'ef", {"ab", "'cd'", "ef"}},
        {"say \"unclosed", {"say", "unclosed"}},
        {"'it's'", {"'it'", "s"}},
        {"\"it's\"", {"it's"}},
        {"'say \"x\"'", {"'say \"x\"'"}},
        {"", {}},
        {" \t ", {}},
        {"\"", {}},
        {"' \"", {}},
    };
    for (const TokenCase& c : cases)
        EXPECT_EQ(Tokenize(c.line), c.tokens) << "line: [" << c.line << "]";
}

// The words of a line by their definition: the matches of the regular
// expression, each trimmed of white space, then of double quotes.
std::vector<std::string> ByTheExpression(const std::string& line) {
    static const boost::regex pattern(R"([^\s"']+|"[^"]*"|'[^']*')", boost::regex::perl);
    std::vector<std::string> tokens;
    for (boost::sregex_iterator match(line.begin(), line.end(), pattern), end; match != end; ++match) {
        std::string token = match->str();
        boost::algorithm::trim(token);
        boost::algorithm::trim_if(token, boost::algorithm::is_any_of("\""));
        tokens.push_back(std::move(token));
    }
    return tokens;
}

TEST(TokenizerTest, GivesTheWordsOfTheExpressionForEveryByteAndMix) {
    std::vector<std::string> lines;
    // Every byte between words, in a word, in quotes and unpaired.
    for (int b = 1; b < 256; ++b) {
        const std::string c(1, static_cast<char>(b));
        for (const std::string& line : {"a" + c + "b", c + "x" + c, "\"" + c + "\"", "'" + c + "'", c + "\"q", c})
            lines.push_back(line);
    }
    // Mixes of quotes, blanks and letters: every line of up to six of them,
    // and longer random ones.
    const std::string alphabet = "\"' \ta";
    for (size_t length = 1; length <= 6; ++length) {
        std::vector<size_t> digits(length, 0);
        for (;;) {
            std::string line;
            for (size_t d : digits) line += alphabet[d];
            lines.push_back(line);
            size_t i = 0;
            while (i < length && ++digits[i] == alphabet.size()) digits[i++] = 0;
            if (i == length) break;
        }
    }
    std::mt19937 random(11);
    for (int n = 0; n < 2000; ++n) {
        std::string line(random() % 200, ' ');
        for (char& c : line) c = "\"'\" \t\nab\xa0\x85\v"[random() % 11];
        lines.push_back(line);
    }
    for (const std::string& line : lines) {
        const std::vector<std::string> expected = ByTheExpression(line);
        ASSERT_EQ(Tokenize(line), expected) << "line: [" << line << "]";
        // Only the first words are made; all are counted.
        const TokenizedLine first = TokenizeFirst(line, 2);
        ASSERT_EQ(first.first, std::vector<std::string>(expected.begin(), expected.begin() + std::min<size_t>(
                                                                                  2, expected.size())))
            << "line: [" << line << "]";
        ASSERT_EQ(first.count, expected.size()) << "line: [" << line << "]";
    }
}

TEST(TokenizerTest, KeepsTheFirstWordsAndCountsTheRest) {
    struct Case {
        std::string line;
        size_t keep;
        std::vector<std::string> first;
        size_t count;
    };
    std::string alternating;
    for (int i = 0; i < 300000; ++i) alternating += i % 2 ? '\'' : '"';
    const std::vector<Case> cases = {
        {"say a b c", 2, {"say", "a"}, 4},
        {"say \"a b\" 'c d' e", 7, {"say", "a b", "'c d'", "e"}, 4},
        {"", 3, {}, 0},
        {"x", 0, {}, 1},
        // "'" then '"' in turn: 100000 words of three characters.
        {alternating, 3, {"'", "'\"'", "'"}, 100000},
    };
    for (const Case& c : cases) {
        const TokenizedLine words = TokenizeFirst(c.line, c.keep);
        EXPECT_EQ(words.first, c.first) << c.line.substr(0, 40);
        EXPECT_EQ(words.count, c.count) << c.line.substr(0, 40);
    }
}

}  // namespace
}  // namespace Tav
