/*
 * Converts between Json and QVariant trees in both directions, each function calling itself for
 * nested objects and lists. Values without a counterpart become an invalid QVariant or a Json
 * null.
 */
#include "sonara_gui/utils/qtjson.h"

#include <QVariantList>
#include <QVariantMap>

namespace sonara::gui {

QVariant to_qvariant(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      QVariantMap map;
      for (const auto& [k, v] : value.items()) map.insert(QString::fromStdString(k), to_qvariant(v));
      return map;
    }
    case Json::value_t::array: {
      QVariantList list;
      for (const auto& v : value) list.append(to_qvariant(v));
      return list;
    }
    case Json::value_t::string: return QString::fromStdString(value.get<std::string>());
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return static_cast<qlonglong>(value.get<int64_t>());
    // Kept apart from signed numbers so that values above the int64_t maximum survive.
    case Json::value_t::number_unsigned: return static_cast<qulonglong>(value.get<uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    // Null lands here; from_qvariant turns the invalid QVariant back into null.
    default: return QVariant();
  }
}

Json from_qvariant(const QVariant& value) {
  // Comes before the switch because the id of a registered custom type is assigned at run time and
  // cannot be a case label. Without it, a wrapped Json would fall to the default and become null.
  if (value.metaType() == QMetaType::fromType<Json>()) return value.value<Json>();
  switch (value.metaType().id()) {
    case QMetaType::QVariantMap: {
      Json out = Json::object();
      const QVariantMap map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) out[it.key().toStdString()] = from_qvariant(it.value());
      return out;
    }
    case QMetaType::QVariantList:
    // toList() also converts a QStringList, so both share this branch.
    case QMetaType::QStringList: {
      Json out = Json::array();
      for (const QVariant& v : value.toList()) out.push_back(from_qvariant(v));
      return out;
    }
    case QMetaType::QString: return value.toString().toStdString();
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    // Narrower types widen to 64 bits: a Short 5 comes back from to_qvariant as a LongLong 5.
    case QMetaType::Short: return static_cast<int64_t>(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort: return static_cast<uint64_t>(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    // Types not listed, such as QByteArray or QDateTime, lose their content here.
    default: return Json();
  }
}

}  // namespace sonara::gui
