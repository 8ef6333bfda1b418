import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Speech models: the catalog's downloadable distributions with their install
// state, one download at a time with a progress bar, cancel and remove.
Item {
    id: view
    objectName: "modelsView"

    readonly property bool available: typeof ModelManager !== "undefined" && ModelManager !== null
    property string kind: "asr"
    property var rows: []
    property string message: ""
    // The running download as the progress signals report it.
    property string activeModel: ""
    property int activePercent: 0
    property string activeStatus: ""

    function reload() {
        rows = available ? ModelManager.getDownloadableModels(kind) : []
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
        function onDownloadProgress(modelId, percent, status) {
            view.activeModel = modelId
            view.activePercent = percent
            view.activeStatus = status
        }
        function onDownloadFinished(modelId, success, message) {
            view.activeModel = ""
            view.activePercent = 0
            view.message = success ? (modelId + " 下载完成") : (modelId + ": " + message)
            view.reload()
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
                onActivated: view.kind = currentValue
            }
            Button {
                objectName: "refreshModelsButton"
                text: "刷新"
                enabled: view.available
                onClicked: ModelManager.refreshModelCatalog()
            }
        }

        Label {
            visible: !view.available
            text: "模型管理暂不可用, not available in this build"
            opacity: 0.7
        }

        Label {
            objectName: "modelsMessage"
            Layout.fillWidth: true
            visible: view.message.length > 0
            text: view.message
            wrapMode: Text.Wrap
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
                width: ListView.view.width - 12

                RowLayout {
                    anchors.fill: parent
                    spacing: 12

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: card.modelData.display_name + "  ·  " + card.modelData.distribution
                                  + (card.modelData.default ? "  (默认)" : "")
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
                                  + (card.modelData.size_text.length > 0 ? "   大小: " + card.modelData.size_text : "")
                                  + "   状态: " + view.statusText(card.modelData)
                            opacity: 0.8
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
                        onClicked: ModelManager.downloadModel(card.modelData.model_id, card.modelData.distribution)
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
                        onClicked: ModelManager.removeModel(card.modelData.model_id, card.modelData.distribution)
                    }
                }
            }
        }
    }
}
