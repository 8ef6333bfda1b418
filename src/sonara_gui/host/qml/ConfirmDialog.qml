import QtQuick
import QtQuick.Controls

// The question asked before an action that cannot be undone (确定 / 取消).
// It closes only through its buttons or Escape: a press beside it - a second
// click on the button that opened it, the second half of a double click, a
// click while the window lags behind a busy live task - leaves it open
// instead of cancelling it unseen. The window behind it is dimmed plainly, so
// an open question is never mistaken for a button that did nothing.
Dialog {
    id: dialog

    property alias text: question.text

    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    // A fixed width: the button box's width otherwise feeds back into the dialog's.
    implicitWidth: Math.min(440, parent ? parent.width - 40 : 440)
    standardButtons: Dialog.Ok | Dialog.Cancel

    Overlay.modal: Rectangle { color: "#66000000" }

    // The floating subtitle window stays on top of everything. Without a
    // window manager nothing keeps it off the question: the main window comes
    // to the front while it asks. A window manager keeps it above the main
    // window whatever that does: where it lies over the question it is hidden
    // while the question asks. Once the question is answered it is back where
    // it was, on top.
    onOpened: {
        const window = parent ? parent.Window.window : null
        if (window) window.raise()
        if (parent && typeof Backend !== "undefined" && Backend
                && typeof Backend.stepSubtitleWindowAside === "function") {
            const at = parent.mapToGlobal(x, y)
            Backend.stepSubtitleWindowAside(Qt.rect(at.x, at.y, width, height))
        }
    }
    onClosed: {
        if (typeof Backend !== "undefined" && Backend && typeof Backend.raiseSubtitleWindow === "function")
            Backend.raiseSubtitleWindow()
    }

    contentItem: Label {
        id: question
        wrapMode: Text.Wrap
    }
}
