// The few properties of a character that the screen needs, from the Unicode character database
// as utf8proc carries it. The only file that includes utf8proc, so that a build for another
// system has a single place to look.
#pragma once

namespace pathgauge {

// Characters that can hide text, change the order in which a terminal shows it, or have no agreed
// look: format characters (bidi embeddings, overrides, isolates and marks, zero-width characters,
// the byte order mark...), the line and paragraph separators, private-use and unassigned code
// points, noncharacters and surrogates. Controls are not among them: the quoting has its own
// escapes for those.
bool IsHiddenOrUnassigned(char32_t cp);

// A combining mark (nonspacing, spacing or enclosing): it belongs to the character before it.
bool IsCombiningMark(char32_t cp);

// Terminal columns of a character that is shown: 2 for East Asian wide and fullwidth characters
// and for emoji shown as emoji, 0 for nonspacing and enclosing marks, 1 for the rest. A spacing
// mark counts 1: terminals (and the C library's wcwidth they follow) give it a cell of its own.
int TerminalColumns(char32_t cp);

}  // namespace pathgauge
