#include "quotescan.hpp"

#include <charconv>
#include <cstddef>
#include <string>

namespace velmora::intake::quotescan {
namespace {

// The most fields the parser takes in a record before it knows the first one's (the
// CSV source's maxColumns).
constexpr long long kMaxColumns = 20480;

// How a scan of a text by one reading ended.
enum class End {
  whole,   // every value read on the plain path, to the end of the text
  fails,   // a closing quote followed by another character (at `record`, `field`)
  stray,   // a quote inside an unquoted value (at `record`, `field`)
  open,    // the text ends inside a quoted value
  unsure,  // something off the plain path
};

struct Scan {
  End end = End::unsure;
  long long first = -1;    // fields of the first record, once it ended
  long long records = 0;   // records that ended
  bool wider = false;      // a record that ended with more fields than the first
  bool ws_close = false;   // white space between a closing quote and what ends its value
  long long record = 0;    // where the scan stopped (fails, stray): the record
  long long field = 0;     // and the fields of it that ended before
};

// White space as the parser takes it around a quoted value: a character up to the
// blank, the line break and the separator aside.
bool blank(char c, char sep) {
  auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 0x20 && c != '\n' && c != sep;
}

// One reading of `t` (line breaks LF, no CR): quotes escaped by doubling them, or with
// `backslash` by a backslash (which also escapes itself; before anything else it is
// an ordinary character).
Scan scan(std::string_view t, char sep, bool backslash) {
  Scan s;
  const std::size_t n = t.size();
  std::size_t i = 0;
  long long fields = 0;  // fields of the current record that ended
  auto record_ends = [&] {
    if (s.first < 0) {
      s.first = fields;
    } else if (fields > s.first) {
      s.wider = true;
    }
    ++s.records;
    fields = 0;
  };
  auto stop = [&](End end) {
    s.end = end;
    s.record = s.records;
    s.field = fields;
    return s;
  };
  for (;;) {
    // A record begins; empty lines hold none.
    if (i == n) return stop(End::whole);
    if (t[i] == '\n') {
      ++i;
      continue;
    }
    // Its fields, one after the other, until a line break or the end.
    bool record_over = false;
    while (!record_over) {
      if (i < n && t[i] == '"') {
        std::size_t j = i + 1;
        for (;;) {
          if (j >= n) return stop(End::open);
          char c = t[j];
          if (backslash && c == '\\') {
            j += j + 1 < n && (t[j + 1] == '"' || t[j + 1] == '\\') ? 2 : 1;
            continue;
          }
          if (c != '"') {
            ++j;
            continue;
          }
          // A quote that is not escaped: what follows it decides.
          if (j + 1 == n) {
            ++fields;
            record_ends();
            return stop(End::whole);
          }
          char d = t[j + 1];
          if (d == '"' && !backslash) {
            j += 2;  // a doubled quote
            continue;
          }
          // Where backslashes escape, the parser still takes two quotes for one, but
          // the second is then taken for a closing one: what follows a run of quotes
          // decides as what follows a closing quote.
          std::size_t k = j + 1;
          if (backslash) {
            while (k < n && t[k] == '"') ++k;
            if (k == n) {
              ++fields;
              record_ends();
              return stop(End::whole);
            }
            d = t[k];
          }
          if (blank(d, sep)) {
            while (k < n && blank(t[k], sep)) ++k;
            if (k == n) return stop(End::unsure);
            if (t[k] == sep || t[k] == '\n') s.ws_close = true;
          }
          if (t[k] == sep) {
            ++fields;
            i = k + 1;
          } else if (t[k] == '\n') {
            ++fields;
            record_ends();
            i = k + 1;
            record_over = true;
          } else {
            return stop(End::fails);
          }
          break;
        }
        continue;
      }
      // An unquoted value: to the separator, a line break or the end.
      std::size_t j = i;
      while (j < n && t[j] != sep && t[j] != '\n') {
        if (t[j] == '"') return stop(End::stray);
        ++j;
      }
      ++fields;
      if (j == n) {
        record_ends();
        return stop(End::whole);
      }
      i = j + 1;
      if (t[j] == '\n') {
        record_ends();
        record_over = true;
      }
    }
  }
}

// Whether `t` is UTF-8 as a strict decoder takes it: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short.
bool valid_utf8(std::string_view t) {
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n;) {
    auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned int cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(t[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace

Verdict reading_of(std::string_view text, std::string_view separator, bool crlf, long long longest_value) {
  const Verdict unsure;
  // A separator the scan reads as the parser does: one ASCII character, not one of the
  // quoting characters, a line break or white space other than the tab.
  if (separator.size() != 1) return unsure;
  const char sep = separator[0];
  if (sep != '\t' && (static_cast<unsigned char>(sep) <= 0x20 || static_cast<unsigned char>(sep) >= 0x7F)) {
    return unsure;
  }
  if (sep == '"' || sep == '\\') return unsure;
  // No value is longer than the text, which is well within what the parse lets be.
  if (static_cast<long long>(text.size()) + 16 >= longest_value) return unsure;
  // Line breaks: LF alone, or CR LF alone (which the parser, given it, reads as LF).
  std::string lf;
  if (crlf) {
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        if (i + 1 >= text.size() || text[i + 1] != '\n') return unsure;
        lf += '\n';
        ++i;
      } else if (text[i] == '\n') {
        return unsure;
      } else {
        lf += text[i];
      }
    }
    text = lf;
  } else if (text.find('\r') != std::string_view::npos) {
    return unsure;
  }
  // NUL is the parser's own mark for "no character"; a byte-order mark it may or may
  // not pass over; bytes that do not decode fail its read.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF") || !valid_utf8(text)) {
    return unsure;
  }

  // A reading the parse takes whole: read to the end on the plain path, no record
  // wider than the first, and the parse bounds each record to its fields.
  auto takes = [](const Scan& s) {
    return s.end == End::whole && s.first > 0 && s.first < kMaxColumns && !s.wider;
  };
  Scan doubled = scan(text, sep, false);
  if (takes(doubled)) {
    Scan backslash = scan(text, sep, true);
    // Backslash escapes do not close every quoted value: the file reads by doubled
    // quotes, whatever else those escapes make of it. The check of quotes looks at the
    // values of the first record's columns only: a quote in a value past them (in a
    // record wider than the first) goes unseen there.
    bool seen = backslash.record == 0 || backslash.field < backslash.first;
    if (backslash.end == End::fails || (backslash.end == End::stray && seen)) {
      return {'d', doubled.first, doubled.records};
    }
    // Both readings take every record alike (and close every quoted value).
    if (takes(backslash) && !backslash.ws_close && backslash.records == doubled.records &&
        backslash.first == doubled.first) {
      return {'e', doubled.first, doubled.records};
    }
    return unsure;
  }
  // Doubled quotes refused at a quote they cannot take, before any record wider than
  // the first (which the parse would meet first); backslash escapes take every record
  // on the plain path.
  if (doubled.end == End::fails && !doubled.wider && (doubled.record == 0 || doubled.field < doubled.first)) {
    Scan backslash = scan(text, sep, true);
    if (takes(backslash) && !backslash.ws_close) return {'b', backslash.first, backslash.records};
  }
  return unsure;
}

std::string verdict_text(const Verdict& v) {
  if (v.quoting == '?') return "?";
  return std::string(1, v.quoting) + " " + std::to_string(v.first) + " " + std::to_string(v.records);
}

Verdict verdict_of_text(std::string_view text) {
  Verdict v;
  if (text.size() < 5 || (text[0] != 'd' && text[0] != 'b' && text[0] != 'e') || text[1] != ' ') return v;
  std::size_t space = text.find(' ', 2);
  if (space == std::string_view::npos) return v;
  long long first = 0, records = 0;
  auto a = std::from_chars(text.data() + 2, text.data() + space, first);
  auto b = std::from_chars(text.data() + space + 1, text.data() + text.size(), records);
  if (a.ec != std::errc() || a.ptr != text.data() + space || b.ec != std::errc() ||
      b.ptr != text.data() + text.size()) {
    return v;
  }
  v.quoting = text[0];
  v.first = first;
  v.records = records;
  return v;
}

}  // namespace velmora::intake::quotescan
