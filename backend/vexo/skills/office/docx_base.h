// The blank Word document every new DOCX starts from: our own parts, written from the Office
// Open XML standard (styles Normal, Title, Heading 1 to 9, List Bullet, List Number with their
// numbering, Quote, Table Grid, Hyperlink, Header and Footer; settings; properties).
#pragma once

#include <map>
#include <string>

namespace vexo::office {

// Part name → bytes of the blank document (A4 portrait, 1 inch margins).
std::map<std::string, std::string> docx_base_parts();

// The numbering definitions of the two built-in lists.
inline constexpr int kBulletAbstractNum = 0;
inline constexpr int kNumberAbstractNum = 1;
inline constexpr int kBulletNum = 1;
inline constexpr int kNumberNum = 2;

}  // namespace vexo::office
