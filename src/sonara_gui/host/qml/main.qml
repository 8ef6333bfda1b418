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

        Loader { objectName: "liveLoader"; source: "LiveView.qml" }
        Loader { source: "HistoryView.qml" }
        Unavailable { feature: "模板" }
        Unavailable { feature: "翻译器" }
        Loader { source: "ModelsView.qml" }

        ThemesView {}
        UpdatesView { onNotice: (text) => root.showError(text) }
    }
}
