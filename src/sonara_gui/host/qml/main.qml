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

    // The message bar at the bottom: failures reported by the views and every
    // notice the application posts (a failed action in any manager).
    function showError(text) {
        // The live view shows its own failed start beside its controls: once is enough.
        if (tabs.currentName === "live" && typeof Backend !== "undefined" && Backend && Backend.lastError === text)
            return
        errorText = text
        errorTimer.restart()
    }
    Timer { id: errorTimer; interval: 8000; onTriggered: root.errorText = "" }
    Connections {
        target: UserNotices
        function onNoticePosted(text) { root.showError(text) }
    }
    // A notice posted while the interface was being built (a setting read
    // with values out of range, say) had no bar to go to yet.
    Component.onCompleted: {
        const early = UserNotices.lastNotice
        if (early && early.length > 0) showError(early)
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

    // The bar's line is kept whether a notice shows or not, so the views'
    // controls never move under the pointer when one comes or goes. A notice
    // longer than that line grows upward over the content instead.
    footer: Item {
        objectName: "noticeSpace"
        implicitHeight: Math.max(noticeMetrics.height, noticeClose.implicitHeight) + 12
        FontMetrics { id: noticeMetrics; font: noticeLabel.font }

        Rectangle {
            objectName: "noticeBar"
            visible: root.errorText.length > 0
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: Math.max(parent.height, noticeRow.implicitHeight + 12)
            color: "#fdecea"
            border.color: "#f5c2c0"
            RowLayout {
                id: noticeRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 6
                spacing: 8
                Label {
                    id: noticeLabel
                    objectName: "noticeText"
                    Layout.fillWidth: true
                    text: root.errorText
                    color: "#8a1c14"
                    wrapMode: Text.Wrap
                }
                ToolButton {
                    id: noticeClose
                    objectName: "noticeClose"
                    text: "✕"
                    onClicked: root.errorText = ""
                }
            }
        }
    }

    // A live start fetches a missing voice-activity model by itself: once a
    // task has started or ended, the model lists of every view learn what is
    // installed now.
    Connections {
        target: typeof Backend !== "undefined" && Backend && typeof ModelManager !== "undefined" && ModelManager
                ? Backend : null
        ignoreUnknownSignals: true
        function onStateChanged(state) {
            if (state === "running" || state === "idle") ModelManager.refreshModelCatalog()
        }
    }

    // The models view, showing the model a task lacks.
    function openModels(model) {
        tabs.currentIndex = tabs.names.indexOf("models")
        if (modelsLoader.item) modelsLoader.item.showModel(model)
    }
    Connections {
        target: liveLoader.item
        function onOpenModelsRequested(model) { root.openModels(model) }
    }

    Connections {
        target: historyLoader.item
        function onOpenTemplatesRequested() { tabs.currentIndex = tabs.names.indexOf("templates") }
        function onOpenModelsRequested(model) { root.openModels(model) }
    }

    StackLayout {
        anchors.fill: parent
        anchors.margins: 12
        currentIndex: tabs.currentIndex

        Loader { id: liveLoader; objectName: "liveLoader"; source: "LiveView.qml" }
        Loader { id: historyLoader; source: "HistoryView.qml" }
        TemplatesView {}
        TranslatorsView {}
        Loader { id: modelsLoader; objectName: "modelsLoader"; source: "ModelsView.qml" }

        ThemesView {}
        UpdatesView {}
    }
}
