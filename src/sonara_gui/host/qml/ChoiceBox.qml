import QtQuick
import QtQuick.Controls

// A combo box whose choice outlives a new list. Its model is replaced when a
// template, a translator or a model changes in another view; Qt's own box then
// goes back to the first entry, silently changing what the user chose. This one
// keeps the entry chosen before while the new list still holds it. Entries are
// told apart by their value (valueRole; the whole entry without one), compared
// as JSON.
ComboBox {
    id: box

    // The chosen entry's key, held while a new list is taken in.
    property string chosenKey: ""
    // True from the new list's count to its modelChanged: the box's own move
    // to the first entry in between is no choice.
    property bool relisting: false
    // Lists given while the box is made are no change of list.
    property bool ready: false

    function keyAt(index) {
        if (index < 0 || index >= count) return ""
        const v = valueAt(index)
        return JSON.stringify(v === undefined ? null : v)
    }

    onCurrentIndexChanged: if (ready && !relisting) chosenKey = keyAt(currentIndex)
    Component.onCompleted: {
        ready = true
        chosenKey = keyAt(currentIndex)
    }
    onCountChanged: {
        if (!ready) return
        relisting = true
        // A count that changes without a new list (never for the arrays the
        // views give) must not leave the choice frozen.
        Qt.callLater(function () { box.relisting = false })
    }
    onModelChanged: {
        relisting = false
        if (!ready) return
        if (chosenKey.length === 0) {
            chosenKey = keyAt(currentIndex)
            return
        }
        for (let i = 0; i < count; ++i) {
            if (keyAt(i) === chosenKey) {
                if (i !== currentIndex) currentIndex = i
                return
            }
        }
        // Gone from the list: the box shows what it holds now.
        chosenKey = keyAt(currentIndex)
    }
}
