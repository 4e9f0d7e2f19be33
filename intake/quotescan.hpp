// What the csv/txt reader's parser makes of a small landed file, told from its bytes
// alone where that is certain.
//
// The reader decides per file whether its quotes are doubled (RFC 4180) or escaped with
// a backslash by parsing the file with the CSV source's own parser (univocity) on the
// driver, each reading in turn (see delimfeed.cpp). That costs many calls into the JVM
// a file. Most files that hold a backslash before a quote are plain cases, though: a
// file written by one convention reads cleanly by it, and the other convention breaks
// down on it early, at a quote followed by a letter. For such files the parser's
// outcome follows from a scan of the bytes, which this does, in tasks; every file the
// scan cannot be sure of is parsed as before.
//
// The scan knows the parser only where its rules are plain: a quoted value opens at the
// first character of a field and ends at a quote followed by the separator, a line
// break or the end of the text; an unquoted value runs to the separator or a line
// break; empty lines hold no record. What the parser does off that path (a quote inside
// an unquoted value, white space after a closing quote, a quoted value open at the end
// of the text, ...) leaves the file unsure, with two exceptions the strict parse is
// plain about: a closing quote followed by another character fails it, and so, for the
// check of which reading closes every quoted value, does a quote inside an unquoted
// value.
#pragma once

#include <string>
#include <string_view>

namespace velmora::intake::quotescan {

// What the reader makes of a file, where the scan is sure.
struct Verdict {
  // 'd': read by doubled quotes, backslash escapes failing or leaving a quote outside
  // any quoted value; 'b': by backslash escapes, doubled quotes failing; 'e': either,
  // both taking every record alike and closing every quoted value; '?': not sure (the
  // file is parsed on the driver).
  char quoting = '?';
  long long first = 0;    // fields of the file's first record by that reading
  long long records = 0;  // records by that reading
};

// The verdict on the text of one landed file (its bytes, decompressed) read with the
// one-character separator `separator` (its UTF-8 bytes), its lines ending in LF, or in
// CR LF with `crlf` (then every line break of it must be a CR LF).
// `longest_value`: the longest value, in characters, that the parse lets be.
Verdict reading_of(std::string_view text, std::string_view separator, bool crlf, long long longest_value);

// The verdict as the short text that crosses from a task: "<quoting> <first> <records>"
// ("d 4 21"), or "?".
std::string verdict_text(const Verdict& v);
Verdict verdict_of_text(std::string_view text);

}  // namespace velmora::intake::quotescan
