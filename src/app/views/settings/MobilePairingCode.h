#pragma once

#include <QString>

namespace halvorin {

// The 32 characters a pairing code is made of: 2 to 9 and the capital letters without I and O.
inline constexpr const char* kMobilePairingAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr int kMobilePairingCodeLength = 12;

// Upper-cased independently of the locale, with every character (grapheme cluster) outside the alphabet dropped, cut
// to 12.
QString normalizedMobilePairingCode(const QString& text);
// The normalised code in groups of four joined by "-" (the last group may be shorter): "ABCD-EFGH-JKLM".
QString formattedMobilePairingCode(const QString& text);

} // namespace halvorin
