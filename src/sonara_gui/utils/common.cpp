/*
 * Builds record ids and looks up interface texts through Qt; the per-thread random generator is
 * the only state kept between calls.
 */
#include "sonara_gui/utils/common.h"

#include <QCoreApplication>
#include <QString>

#include <random>

namespace sonara::gui {

std::string generate_id(const std::string& name) {
  std::string slug;
  for (unsigned char c : name) {
    if (slug.size() >= 24) break;
    // "My Theme 2" becomes "mytheme2"; the bytes of non-ASCII characters match no range and are
    // dropped.
    if (c >= 'A' && c <= 'Z') slug.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug.push_back(static_cast<char>(c));
  }
  if (slug.empty()) slug = "id";
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the closing NUL: 37 - 2 = 35, the index of '9'.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  slug.push_back('_');
  for (int i = 0; i < 8; ++i) slug.push_back(kAlphabet[pick(rng)]);
  return slug;
}

std::string translate(const char* context, const std::string& text) {
  if (QCoreApplication::instance() == nullptr) return text;
  const QByteArray source = QByteArray::fromStdString(text);
  return QCoreApplication::translate(context, source.constData()).toStdString();
}

std::string tr(const std::string& text) { return translate("Constants", text); }

}  // namespace sonara::gui
