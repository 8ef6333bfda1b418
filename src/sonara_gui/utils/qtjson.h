// Records crossing between the plain C++ cores (ordered JSON) and Qt (QVariant).
//
//   emit updateAvailable(to_qvariant(info), manual);
//   Json record = from_qvariant(arg);
//
// Objects become QVariantMap (QML reads them by key; QVariantMap sorts its
// keys, so key order is kept only on the JSON side), arrays QVariantList,
// integers qlonglong, floats double, null an invalid QVariant.
#pragma once

#include <QVariant>

#include "common/jsonio.h"

Q_DECLARE_METATYPE(sonara::Json)

namespace sonara::gui {

QVariant to_qvariant(const Json& value);
// A QVariant holding a Json is returned as it is (order kept); maps, lists,
// strings, numbers and booleans are converted; anything else becomes null.
Json from_qvariant(const QVariant& value);

}  // namespace sonara::gui
