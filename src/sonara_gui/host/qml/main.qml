import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: root
    width: 1200
    height: 720
    minimumWidth: 900
    minimumHeight: 560
    visible: true
    title: "Sonara"

    property string errorText: ""

    // One line at the bottom for failures reported by the managers.
    function showError(text) {
        errorText = text
        errorTimer.restart()
    }
    Timer { id: errorTimer; interval: 6000; onTriggered: root.errorText = "" }

    // Shown where a manager is not part of this build yet.
    component Unavailable: Item {
        property string feature: ""
        Label {
            anchors.centerIn: parent
            text: feature + " 暂不可用, not available in this build"
            opacity: 0.7
        }
    }

    header: TabBar {
        id: tabs
        objectName: "viewTabs"
        readonly property var names: ["live", "history", "templates", "translators", "models", "themes", "updates"]
        readonly property string currentName: names[currentIndex] || ""
        TabButton { text: "实时任务" }
        TabButton { text: "历史任务" }
        TabButton { text: "模板" }
        TabButton { text: "翻译器" }
        TabButton { text: "模型" }
        TabButton { text: "字幕主题" }
        TabButton { text: "更新" }
    }

    footer: Label {
        visible: root.errorText.length > 0
        text: root.errorText
        color: "#b00020"
        padding: 6
    }

    StackLayout {
        anchors.fill: parent
        anchors.margins: 12
        currentIndex: tabs.currentIndex

        Unavailable { feature: "实时任务" }
        Unavailable { feature: "历史任务" }
        Unavailable { feature: "模板" }
        Unavailable { feature: "翻译器" }
        Loader { source: "ModelsView.qml" }

        // Subtitle themes.
        ColumnLayout {
            id: themePage
            spacing: 8
            property var themes: SubtitleThemeManager ? SubtitleThemeManager.getThemeList() : []
            property var current: SubtitleThemeManager ? SubtitleThemeManager.getCurrentTheme() : ({})
            Connections {
                target: SubtitleThemeManager
                function onThemeListChanged() { themePage.themes = SubtitleThemeManager.getThemeList() }
                function onCurrentThemeChanged(theme) { themePage.current = theme }
            }
            Label { text: "字幕主题"; font.bold: true; font.pixelSize: 18 }
            ListView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: themePage.themes
                delegate: ItemDelegate {
                    required property var modelData
                    width: ListView.view.width
                    text: (modelData.name || modelData.id) + (modelData.id === themePage.current.id ? "  ✓" : "")
                    onClicked: SubtitleThemeManager.setCurrentTheme(modelData.id)
                }
            }
        }

        // Version and update check.
        ColumnLayout {
            spacing: 8
            Label { text: "当前版本: " + (UpdateManager ? UpdateManager.currentVersion : "") }
            Label { text: "更新通道: " + (UpdateManager ? UpdateManager.currentChannelText : "") }
            Label {
                visible: UpdateManager && UpdateManager.latestVersion.length > 0
                text: "最新版本: " + (UpdateManager ? UpdateManager.latestVersion : "")
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: UpdateManager ? UpdateManager.latestDescription : ""
            }
            Button {
                text: UpdateManager && UpdateManager.isChecking ? "正在检查…" : "检查更新"
                enabled: UpdateManager && !UpdateManager.isChecking
                onClicked: UpdateManager.checkForUpdates(false)
            }
            Connections {
                target: UpdateManager
                function onUpdateCheckFailed(message, manual) { if (manual) root.showError(message) }
            }
            Item { Layout.fillHeight: true }
        }
    }
}
