import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Speech models: the catalog's downloadable distributions with their install
// state and size, one download at a time with a progress bar, cancel and
// remove (after a confirmation). A message names the model by its display
// name and goes once the row it speaks of changes; a failed download is told
// here once, in words a user can act on.
Item {
    id: view
    objectName: "modelsView"

    readonly property bool available: typeof ModelManager !== "undefined" && ModelManager !== null
    property string kind: "asr"
    property var rows: []
    property string message: ""
    // The row the message speaks of and its status then ("" for none).
    property string messageKey: ""
    property string messageStatus: ""
    // The message tells of a failure: it looks like one (red, with a mark).
    property bool messageFailed: false
    // The row waiting for the removal to be confirmed.
    property var pendingRemoval: null
    // The running download as the progress signals report it.
    property string activeModel: ""
    property int activePercent: 0
    property string activeStatus: ""
    // The row another view sent the user to ("model/distribution"; "" for none).
    property string focusKey: ""
    // The download under way, or the last one ({model_id, distribution}), for
    // the message that tells how it ended.
    property var downloading: ({})

    // Shows the row of `model` ({model_id, distribution, kind}): its kind's
    // list, scrolled to it, marked.
    function showModel(model) {
        if (!model || !model.model_id) return
        const wanted = model.kind === "vad" ? "vad" : "asr"
        if (kind !== wanted) {
            kindBox.currentIndex = kindBox.indexOfValue(wanted)
            kind = wanted
        } else {
            reload()
        }
        focusKey = model.model_id + "/" + (model.distribution || "")
        for (let i = 0; i < rows.length; ++i) {
            if (keyOf(rows[i]) === focusKey) {
                list.positionViewAtIndex(i, ListView.Center)
                return
            }
        }
    }

    function reload() {
        rows = available ? ModelManager.getDownloadableModels(kind) : []
        if (messageKey.length > 0) {
            const r = rowByKey(messageKey)
            if (!r || r.status !== messageStatus) say("", null)
        }
    }

    function keyOf(row) { return row.model_id + "/" + row.distribution }
    function rowByKey(key) {
        for (let i = 0; i < rows.length; ++i)
            if (keyOf(rows[i]) === key) return rows[i]
        return null
    }
    function displayName(modelId) {
        for (let i = 0; i < rows.length; ++i)
            if (rows[i].model_id === modelId && rows[i].display_name) return rows[i].display_name
        return modelId
    }
    // A model as every message names it: "Whisper Small（pywhispercpp-ggml）".
    function modelName(modelId, distribution) {
        const row = rowByKey(modelId + "/" + distribution)
        const name = row && row.display_name ? row.display_name : displayName(modelId)
        return distribution ? name + "（" + distribution + "）" : name
    }
    // Shows `text`; with a row it lasts while that row keeps its status.
    function say(text, row) {
        messageFailed = false
        message = text
        messageKey = row ? keyOf(row) : ""
        messageStatus = row ? row.status : ""
    }

    function refresh() {
        say("正在刷新模型列表…", null)
        if (ModelManager.refreshModelCatalog()) {
            reload()
            say("模型列表已刷新，共 " + rows.length + " 项", null)
        } else {
            say("", null)   // the reason is in the notices bar
        }
    }

    function statusText(row) {
        if (available && ModelManager.isDownloading && ModelManager.downloadingModelId === row.model_id
                && ModelManager.downloadingDistribution === row.distribution)
            return "下载中 " + (activeModel === row.model_id ? activePercent : 0) + "%"
        switch (row.status) {
        case "installed": return "已安装"
        case "not_installed": return "未安装"
        case "error": return "下载失败"
        case "cancelled": return "已取消"
        // Left so by a download that did not run here to its end.
        case "downloading":
        case "queued": return "下载未完成"
        default: return row.status
        }
    }

    Component.onCompleted: reload()
    onKindChanged: reload()

    Connections {
        target: view.available ? ModelManager : null
        function onModelsChanged() { view.reload() }
        function onDownloadingChanged() {
            if (ModelManager.isDownloading)
                view.downloading = { model_id: ModelManager.downloadingModelId,
                                     distribution: ModelManager.downloadingDistribution }
        }
        function onDownloadProgress(modelId, percent, status) {
            view.activeModel = modelId
            view.activePercent = percent
            view.activeStatus = status
        }
        function onDownloadFinished(modelId, success, message) {
            view.activeModel = ""
            view.activePercent = 0
            view.reload()
            const dist = view.downloading.model_id === modelId ? view.downloading.distribution : ""
            const name = view.modelName(modelId, dist)
            // A failure is said here, once: the manager logs the chain and
            // neither the row nor the notices bar repeats it.
            if (!success) { view.say(name + message, null); view.messageFailed = true; return }
            // The finished row: the distribution downloaded, else the installed one of that model.
            let done = dist ? view.rowByKey(modelId + "/" + dist) : null
            for (let i = 0; !done && i < view.rows.length; ++i)
                if (view.rows[i].model_id === modelId && view.rows[i].installed) done = view.rows[i]
            view.say(name + "下载完成", done)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label { text: "模型"; font.bold: true; font.pixelSize: 18 }
            Item { Layout.fillWidth: true }
            ComboBox {
                id: kindBox
                objectName: "modelKindBox"
                model: [ { text: "语音识别", value: "asr" }, { text: "语音活动检测", value: "vad" } ]
                textRole: "text"
                valueRole: "value"
                enabled: view.available
                onActivated: { view.say("", null); view.focusKey = ""; view.kind = currentValue }
            }
            Button {
                objectName: "refreshModelsButton"
                text: "刷新"
                enabled: view.available
                onClicked: view.refresh()
            }
        }

        Label {
            visible: !view.available
            text: "模型管理暂不可用, not available in this build"
            opacity: 0.7
        }

        // The message's line is kept while none shows, and a longer message
        // lies over the top of the list: the rows and their buttons never move
        // under the pointer when a message comes or goes.
        Item {
            Layout.fillWidth: true
            implicitHeight: Math.ceil(messageMetrics.height) + 12
            z: 1
            FontMetrics { id: messageMetrics; font: messageText.font }

            Rectangle {
                objectName: "modelsMessageBox"
                anchors { left: parent.left; right: parent.right; top: parent.top }
                height: Math.max(parent.height, messageRow.implicitHeight + 12)
                visible: view.message.length > 0
                radius: 4
                color: view.messageFailed ? "#fdecea" : "#eef5ee"
                border.color: view.messageFailed ? "#f5c2c0" : "#c8dfc8"
                RowLayout {
                    id: messageRow
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 8
                    Label {
                        objectName: "modelsMessageMark"
                        visible: view.messageFailed
                        text: "✕"
                        font.bold: true
                        color: view.messageFailed ? "#b00020" : "#2e7d32"
                    }
                    Label {
                        id: messageText
                        objectName: "modelsMessage"
                        Layout.fillWidth: true
                        text: view.message
                        color: view.messageFailed ? "#8a1c14" : palette.windowText
                        wrapMode: Text.Wrap
                    }
                }
            }
        }

        ListView {
            id: list
            objectName: "modelList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 6
            model: view.rows
            ScrollBar.vertical: ScrollBar {}

            delegate: Frame {
                id: card
                required property var modelData
                readonly property bool active: view.available && ModelManager.isDownloading
                    && ModelManager.downloadingModelId === modelData.model_id
                    && ModelManager.downloadingDistribution === modelData.distribution
                readonly property bool focused: view.focusKey.length > 0 && view.keyOf(modelData) === view.focusKey
                objectName: focused ? "modelFocusedRow" : ""
                width: ListView.view.width - 12
                background: Rectangle {
                    color: card.focused ? Qt.rgba(card.palette.highlight.r, card.palette.highlight.g,
                                                  card.palette.highlight.b, 0.08) : "transparent"
                    border.color: card.focused ? card.palette.highlight : card.palette.mid
                    border.width: card.focused ? 2 : 1
                    radius: 2
                }

                RowLayout {
                    anchors.fill: parent
                    spacing: 12

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "modelTitle"
                            Layout.fillWidth: true
                            text: card.modelData.display_name + "  ·  " + card.modelData.distribution
                                  + (card.modelData.default ? "  (该模型的默认分发)" : "")
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        Label {
                            Layout.fillWidth: true
                            text: card.modelData.description
                            wrapMode: Text.Wrap
                            opacity: 0.8
                        }
                        Label {
                            objectName: "modelInfo"
                            text: "引擎: " + card.modelData.engine
                                  + "   大小: " + (card.modelData.size_text.length > 0 ? card.modelData.size_text : "下载后显示")
                                  + "   状态: " + view.statusText(card.modelData)
                            // A failed or unfinished download must not read like an installed one;
                            // the download running now is no failure.
                            readonly property bool failed: card.modelData.status === "error"
                                || (!card.active && (card.modelData.status === "downloading"
                                                     || card.modelData.status === "queued"))
                            color: failed ? "#b00020" : palette.windowText
                            opacity: failed ? 1.0 : 0.8
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: card.modelData.status === "error" && card.modelData.last_error.length > 0
                            text: card.modelData.last_error
                            color: "#b00020"
                            wrapMode: Text.Wrap
                        }
                        ProgressBar {
                            objectName: "modelProgress"
                            Layout.fillWidth: true
                            visible: card.active
                            from: 0
                            to: 100
                            value: view.activeModel === card.modelData.model_id ? view.activePercent : 0
                        }
                    }

                    Button {
                        objectName: "downloadModelButton"
                        text: "下载"
                        visible: !card.active && !card.modelData.installed
                        enabled: view.available && !ModelManager.isDownloading
                        onClicked: {
                            view.say("", null)
                            ModelManager.downloadModel(card.modelData.model_id, card.modelData.distribution)
                        }
                    }
                    Button {
                        objectName: "cancelDownloadButton"
                        text: "取消"
                        visible: card.active
                        onClicked: ModelManager.cancelDownload()
                    }
                    Button {
                        objectName: "removeModelButton"
                        text: "删除"
                        enabled: card.modelData.installed && !card.active
                        onClicked: {
                            view.pendingRemoval = card.modelData
                            removeDialog.open()
                        }
                    }
                }
            }
        }
    }

    ConfirmDialog {
        id: removeDialog
        objectName: "modelRemoveDialog"
        title: "删除模型"
        text: view.pendingRemoval
              ? "确定删除 " + view.modelName(view.pendingRemoval.model_id, view.pendingRemoval.distribution)
                + "吗？删除后需重新下载才能使用。"
              : ""
        onAccepted: {
            const r = view.pendingRemoval
            view.pendingRemoval = null
            if (!r) return
            view.say("", null)
            if (ModelManager.removeModel(r.model_id, r.distribution)) {
                view.reload()
                const now = view.rowByKey(view.keyOf(r))
                view.say(view.modelName(r.model_id, r.distribution) + "已删除", now)
            }
        }
        onRejected: view.pendingRemoval = null
    }
}
