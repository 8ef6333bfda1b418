import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The running version, the release channel and the update check.
ColumnLayout {
    id: updatesPage
    objectName: "updatesView"
    spacing: 8

    Label { objectName: "updatesHeading"; text: "更新"; font.bold: true; font.pixelSize: 18 }
    Label { text: "当前版本: " + (UpdateManager ? UpdateManager.currentVersion : "") }
    Label { text: "更新通道: " + (UpdateManager ? UpdateManager.currentChannelText : "") }
    Label {
        visible: !!UpdateManager && UpdateManager.latestVersion.length > 0
        text: "最新版本: " + (UpdateManager ? UpdateManager.latestVersion : "")
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: UpdateManager ? UpdateManager.latestDescription : ""
    }
    Button {
        objectName: "checkUpdatesButton"
        text: UpdateManager && UpdateManager.isChecking ? "正在检查…" : "检查更新"
        enabled: !!UpdateManager && !UpdateManager.isChecking
        onClicked: UpdateManager.checkForUpdates(false)
    }
    Connections {
        target: UpdateManager
        // The bar says that the check failed, then why ("网络请求失败: …").
        function onUpdateCheckFailed(message, manual) {
            if (!manual) return
            const failed = "检查更新失败"
            UserNotices.post(message.startsWith(failed) ? message : message ? failed + ": " + message : failed)
        }
    }
    Item { Layout.fillHeight: true }
}
