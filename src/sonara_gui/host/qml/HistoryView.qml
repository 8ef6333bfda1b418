import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "AudioSources.js" as AudioSources

// The history of saved tasks: a filtered, paged list on the left, the chosen
// task's details on the right (description, folder, deletion, re-transcription).
Item {
    id: view
    objectName: "historyView"

    readonly property var tasks: typeof TaskListManager !== "undefined" ? TaskListManager : null
    readonly property var templates: typeof TemplateManager !== "undefined" ? TemplateManager : null

    property var page: ({ items: [], total: 0, page: 1, pageSize: 20, totalPages: 1 })
    property int currentPage: 1
    property bool indexReady: true
    property var detail: ({})
    // The chosen task's last re-transcription ({} when it has none) and
    // whether the results list shows it instead of the live lines.
    property var retranscription: ({})
    property bool showRetranscribed: false
    readonly property bool hasRetranscription: (retranscription.segments || []).length > 0
                                               || (retranscription.fullText || "").length > 0
    property string selectedId: ""
    property var templateList: []
    // The re-transcription under way (its progress belongs to that task) and
    // the outcome of the last one, kept with the task it speaks of.
    property string runningId: ""
    property real progressPercent: 0
    property string progressStatus: ""
    property string message: ""
    property string messageTaskId: ""
    property bool messageFailed: false
    // The model the last re-transcription lacked ({} when none): the message
    // then offers the way to the models view.
    property var messageModel: ({})
    property var pendingModel: ({})
    readonly property bool showsRunning: !!detail.taskId && runningId.length > 0 && runningId === selectedId
    readonly property bool showsMessage: !!detail.taskId && message.length > 0 && messageTaskId === selectedId
    // True while a task list call runs: its taskListChanged (a vanished task's
    // row removed) must not reload the same detail again.
    property bool busy: false
    // What the last action did ("已删除任务 …", "描述已保存"), for a few seconds.
    property string notice: ""

    // Asks the main window for the templates view (no template to re-transcribe with).
    signal openTemplatesRequested()
    // Asks the main window for the models view showing `model` (the one a
    // re-transcription lacked).
    signal openModelsRequested(var model)

    function sayOutcome(taskId, text, failed, model) {
        messageTaskId = taskId
        message = text
        messageFailed = failed
        messageModel = model || ({})
    }

    // One side of the results switch. The chosen side is filled with the
    // selection colour and carries a tick; the tick's room is kept on both
    // sides and the font stays the same, so neither button changes its size
    // or place when the choice changes.
    component ResultSide: Button {
        id: side
        contentItem: Row {
            spacing: 4
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: "✓"
                font: side.font
                opacity: side.highlighted ? 1 : 0
                color: side.highlighted ? side.palette.highlightedText : side.palette.buttonText
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: side.text
                font: side.font
                color: side.highlighted ? side.palette.highlightedText : side.palette.buttonText
            }
        }
        background: Rectangle {
            implicitWidth: 80
            implicitHeight: 26
            radius: 2
            color: side.highlighted ? side.palette.highlight
                                    : (side.down ? Qt.darker(side.palette.button, 1.1) : side.palette.button)
            border.color: side.highlighted ? Qt.darker(side.palette.highlight, 1.3) : side.palette.mid
        }
    }

    readonly property var timeRanges: [
        { value: "week", text: "最近一周" },
        { value: "month", text: "最近一月" },
        { value: "year", text: "最近一年" },
        { value: "all", text: "全部" }
    ]
    // The index treats both kinds of system audio as one source.
    readonly property var sources: [
        { value: "all", text: "全部来源" },
        { value: "microphone", text: AudioSources.textOf("microphone") },
        { value: "loopback", text: AudioSources.textOf("loopback") + " / " + AudioSources.textOf("screencapture") }
    ]

    function refresh() {
        if (!tasks)
            return
        const range = timeRanges[rangeBox.currentIndex].value
        const source = sources[sourceBox.currentIndex].value
        page = tasks.queryTasks(range, source, searchField.text, currentPage, 20)
        indexReady = tasks.isIndexReady()
        if (page.page !== undefined && page.page !== currentPage)
            currentPage = page.page
        runningId = tasks.getRetranscribingTask()
        // The details follow the filtered list: a task it no longer holds
        // (on any page) is no longer shown. One on this page needs no query.
        if (selectedId.length > 0
                && !(page.items || []).some(function(t) { return t.taskId === selectedId })
                && !tasks.taskInList(range, source, searchField.text, selectedId))
            clearSelection()
    }

    function clearSelection() {
        selectedId = ""
        detail = ({})
        retranscription = ({})
        showRetranscribed = false
    }

    function say(text) {
        notice = text
        noticeTimer.restart()
    }

    function select(taskId) {
        const other = taskId !== selectedId
        selectedId = taskId
        reloadDetail()
        if (other)
            showRetranscribed = hasRetranscription
    }

    // Stored times ("2025-01-02T03:04:05.123456") as the view shows them.
    function formatTime(text) {
        return (text || "").replace("T", " ").substring(0, 19)
    }

    function progressText(status) {
        switch (status) {
        case "loading_task": return "正在读取任务"
        case "resolving": return "正在查找模型"
        case "queued":
        case "downloading": return "正在下载模型"
        case "transcribing": return "正在识别"
        case "translating": return "正在翻译"
        case "finished": return "正在保存结果"
        default: return "正在处理"
        }
    }

    function reloadDetail() {
        if (!tasks || selectedId.length === 0) {
            detail = ({})
            return
        }
        busy = true
        const loaded = tasks.loadTask(selectedId)
        busy = false
        detail = loaded
        retranscription = loaded.taskId && loaded.retranscribeStatus ? tasks.loadRetranscription(selectedId) : ({})
        if (!hasRetranscription)
            showRetranscribed = false
        if (!loaded.taskId) {
            // Gone behind our back: its row was just dropped.
            selectedId = ""
            refresh()
        }
        descriptionField.text = loaded.description || ""
    }

    function deleteTask(taskId) {
        if (!taskId) return
        busy = true
        const deleted = tasks.deleteTask(taskId)
        busy = false
        if (deleted) {
            if (taskId === selectedId) clearSelection()
            if (messageTaskId === taskId)
                sayOutcome("", "", false, null)
            say("已删除任务 " + taskId)
        }
        refresh()
    }

    function reloadTemplates() {
        templateList = templates ? templates.getTemplateList() : []
    }

    function statusText(status) {
        switch (status) {
        case "completed": return "已完成"
        case "running": return "录制中"
        case "stopped": return "已停止"
        case "error": return "出错"
        case "interrupted": return "已中断"
        default: return status || "未知"
        }
    }

    Component.onCompleted: {
        reloadTemplates()
        refresh()
    }

    Connections {
        target: view.tasks
        ignoreUnknownSignals: true
        function onTaskListChanged() {
            if (view.busy)
                return
            view.refresh()
            if (view.selectedId.length > 0)
                view.reloadDetail()
        }
        function onRetranscribeProgress(taskId, percent, status) {
            view.runningId = taskId
            view.progressPercent = Math.max(0, Math.min(100, percent))
            view.progressStatus = status
        }
        function onRetranscribeNeedsModel(taskId, model) {
            view.pendingModel = { taskId: taskId, model: model }
        }
        function onRetranscribeFinished(taskId, success, message) {
            view.runningId = view.tasks ? view.tasks.getRetranscribingTask() : ""
            view.progressPercent = success ? 100 : 0
            view.progressStatus = ""
            const model = !success && view.pendingModel.taskId === taskId ? view.pendingModel.model : null
            view.pendingModel = ({})
            view.sayOutcome(taskId, message, !success, model)
            // The new text replaces the live lines in the details.
            if (success && taskId === view.selectedId) {
                view.reloadDetail()
                view.showRetranscribed = view.hasRetranscription
            }
        }
    }

    // A re-transcription refused for a missing model: once that model is
    // installed (from the models view, say) the refusal is no longer true.
    Connections {
        target: typeof ModelManager !== "undefined" && ModelManager ? ModelManager : null
        ignoreUnknownSignals: true
        function onModelsChanged() {
            const want = view.messageModel
            if (!want || !want.model_id) return
            const rows = ModelManager.getDownloadableModels(want.kind === "vad" ? "vad" : "asr")
            if (rows.some(function (r) {
                return r.model_id === want.model_id && r.distribution === want.distribution && r.installed === true
            }))
                view.sayOutcome("", "", false, null)
        }
    }

    Connections {
        target: view.templates
        ignoreUnknownSignals: true
        function onTemplateListChanged() { view.reloadTemplates() }
    }

    Timer { id: noticeTimer; interval: 6000; onTriggered: view.notice = "" }
    // The search follows the typing, once it pauses.
    Timer {
        id: searchTimer
        interval: 300
        onTriggered: { view.currentPage = 1; view.refresh() }
    }

    Label {
        anchors.centerIn: parent
        visible: !view.tasks
        text: "历史任务 暂不可用, not available in this build"
        opacity: 0.7
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        visible: !!view.tasks

        // Filters and folder actions.
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            ComboBox {
                id: rangeBox
                objectName: "historyTimeRange"
                model: view.timeRanges
                textRole: "text"
                onActivated: { view.currentPage = 1; view.refresh() }
            }
            ComboBox {
                id: sourceBox
                objectName: "historySource"
                model: view.sources
                textRole: "text"
                // Wide enough for its longest entry ("系统内录 / 系统音频"), in
                // the box and in its list, whose entries have margins of their own.
                Layout.preferredWidth: Math.ceil(sourceWidest.advanceWidth) + leftPadding + rightPadding + 32
                onActivated: { view.currentPage = 1; view.refresh() }
                TextMetrics {
                    id: sourceWidest
                    font: sourceBox.font
                    text: view.sources.reduce((a, b) => a.text.length >= b.text.length ? a : b).text
                }
            }
            TextField {
                id: searchField
                objectName: "historySearch"
                Layout.fillWidth: true
                placeholderText: "按任务描述或任务 ID 搜索"
                onTextChanged: searchTimer.restart()
                onAccepted: { searchTimer.stop(); view.currentPage = 1; view.refresh() }
            }
            Button {
                objectName: "historyRefresh"
                text: "刷新"
                onClicked: view.refresh()
            }
            Button {
                objectName: "historyOpenOutput"
                text: "打开输出目录"
                onClicked: view.tasks.openOutputDir()
            }
            Button {
                objectName: "historyRebuild"
                text: "重建索引"
                onClicked: { view.tasks.rebuildIndex(); view.refresh() }
            }
        }

        // The notice's line is kept while none shows: the list and the
        // details below never move when one comes or goes.
        Item {
            Layout.fillWidth: true
            implicitHeight: Math.ceil(historyNoticeMetrics.height)
            FontMetrics { id: historyNoticeMetrics; font: historyNoticeLabel.font }
            Label {
                id: historyNoticeLabel
                objectName: "historyNotice"
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                visible: view.notice.length > 0
                text: view.notice
                color: "#1b5e20"
                elide: Text.ElideRight
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 10

            // The page of tasks.
            ColumnLayout {
                Layout.preferredWidth: 460
                Layout.maximumWidth: 560
                Layout.fillHeight: true
                spacing: 4

                // Why the list is empty, on a line of its own that is kept when
                // it says nothing: the list starts at the same place whether
                // the index is still being built, nothing matches or tasks
                // show (also when that changed while another view was shown).
                Label {
                    id: listHint
                    objectName: "historyListHint"
                    Layout.fillWidth: true
                    Layout.preferredHeight: listHintLine.implicitHeight
                    elide: Text.ElideRight
                    text: !view.indexReady ? "正在建立任务索引…"
                          : (view.page.items || []).length === 0 ? "没有符合条件的任务" : ""
                    opacity: 0.7
                    // The height of one line, empty or not.
                    Label { id: listHintLine; visible: false; text: "字 Ag"; font: listHint.font }
                }
                ListView {
                    id: taskList
                    objectName: "historyTaskList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: view.page.items || []
                    ScrollBar.vertical: ScrollBar {}
                    delegate: ItemDelegate {
                        required property var modelData
                        objectName: "historyTaskRow"
                        width: ListView.view.width
                        highlighted: modelData.taskId === view.selectedId
                        onClicked: view.select(modelData.taskId)
                        // Each line is as tall as one holding both Chinese and
                        // Latin letters, so a row keeps its height whether it
                        // shows a description or the task's id.
                        contentItem: ColumnLayout {
                            spacing: 2
                            Label {
                                id: rowTitle
                                Layout.fillWidth: true
                                Layout.preferredHeight: rowTitleLine.implicitHeight
                                elide: Text.ElideRight
                                font.bold: true
                                text: (modelData.description || modelData.taskId)
                            }
                            Label { id: rowTitleLine; visible: false; text: "字 Ag"; font: rowTitle.font }
                            Label { id: rowInfoLine; visible: false; text: "字 Ag"; font: rowInfo.font }
                            Label {
                                id: rowInfo
                                Layout.fillWidth: true
                                Layout.preferredHeight: rowInfoLine.implicitHeight
                                elide: Text.ElideRight
                                opacity: 0.75
                                text: view.formatTime(modelData.createdAt) + "  ·  "
                                      + (view.tasks ? view.tasks.formatDurationSlot(modelData.duration || 0) : "")
                                      + "  ·  " + view.statusText(modelData.status)
                                      + "  ·  " + (modelData.resultCount || 0) + " 条"
                                      + (modelData.modelDisplayName ? "  ·  " + modelData.modelDisplayName : "")
                            }
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Button {
                        objectName: "historyPrevPage"
                        text: "上一页"
                        enabled: view.currentPage > 1
                        onClicked: { view.currentPage -= 1; view.refresh() }
                    }
                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: "第 " + (view.page.page || 1) + " / " + (view.page.totalPages || 1) + " 页，共 "
                              + (view.page.total || 0) + " 个任务"
                    }
                    Button {
                        objectName: "historyNextPage"
                        text: "下一页"
                        enabled: view.currentPage < (view.page.totalPages || 1)
                        onClicked: { view.currentPage += 1; view.refresh() }
                    }
                }
            }

            // The chosen task.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 6

                Label {
                    visible: !view.detail.taskId
                    text: "选择左侧的任务查看详情"
                    opacity: 0.7
                }
                Label {
                    visible: !!view.detail.taskId
                    text: "任务 " + (view.detail.taskId || "")
                    font.bold: true
                    font.pixelSize: 16
                }
                Label {
                    visible: !!view.detail.taskId
                    text: "开始: " + view.formatTime(view.detail.createdAt)
                          + "    结束: " + view.formatTime(view.detail.endedAt)
                }
                Label {
                    visible: !!view.detail.taskId
                    text: "时长: " + (view.tasks ? view.tasks.formatDurationSlot(view.detail.duration || 0) : "")
                          + "    状态: " + view.statusText(view.detail.status)
                          + "    模型: " + (view.detail.modelDisplayName || "")
                }
                // Its line is kept for a task never re-transcribed too: the
                // controls below stay where they are when a re-transcription
                // ends, and from one task to the next.
                Label {
                    id: retranscribedAt
                    objectName: "historyRetranscribedAt"
                    Layout.fillWidth: true
                    // Empty, it would give the layout its present width as its wish.
                    Layout.preferredWidth: 0
                    Layout.preferredHeight: Math.ceil(detailLineMetrics.height)
                    visible: !!view.detail.taskId
                    elide: Text.ElideRight
                    text: view.detail.retranscribeStatus
                          ? "上次重新转写: " + view.formatTime(view.detail.retranscribeStatus.completed_at) : ""
                    FontMetrics { id: detailLineMetrics; font: retranscribedAt.font }
                }

                RowLayout {
                    Layout.fillWidth: true
                    visible: !!view.detail.taskId
                    TextField {
                        id: descriptionField
                        objectName: "historyDescription"
                        Layout.fillWidth: true
                        placeholderText: "任务描述"
                    }
                    Button {
                        objectName: "historySaveDescription"
                        text: "保存描述"
                        // The re-transcription rewrites the same state file at its end.
                        enabled: view.runningId !== view.selectedId
                        onClicked: {
                            if (view.tasks.setTaskDescription(view.selectedId, descriptionField.text))
                                view.say("描述已保存")
                        }
                    }
                }

                RowLayout {
                    visible: !!view.detail.taskId
                    Button {
                        objectName: "historyOpenTask"
                        text: "打开任务文件夹"
                        onClicked: view.tasks.openTaskDir(view.selectedId)
                    }
                    Button {
                        objectName: "historyDeleteTask"
                        text: "删除任务"
                        enabled: view.runningId !== view.selectedId
                        onClicked: {
                            deleteDialog.taskId = view.selectedId
                            deleteDialog.open()
                        }
                    }
                }

                // Re-transcription with a template's model and translator.
                RowLayout {
                    Layout.fillWidth: true
                    visible: !!view.detail.taskId
                    ChoiceBox {
                        id: templateBox
                        objectName: "historyTemplate"
                        Layout.preferredWidth: 220
                        model: view.templateList
                        textRole: "name"
                        valueRole: "id"
                        displayText: view.templateList.length > 0 ? currentText : "没有模板"
                    }
                    CheckBox {
                        id: translateBox
                        objectName: "historyTranslate"
                        text: "翻译"
                    }
                    Button {
                        objectName: "historyOpenTemplates"
                        visible: view.templateList.length === 0
                        text: "去创建模板"
                        onClicked: view.openTemplatesRequested()
                    }
                    Button {
                        objectName: "historyRetranscribe"
                        text: "重新转写"
                        enabled: view.runningId.length === 0 && view.templateList.length > 0
                        onClicked: {
                            const tpl = view.templateList[templateBox.currentIndex]
                            view.sayOutcome(view.selectedId, "", false, null)
                            view.progressPercent = 0
                            view.progressStatus = "loading_task"
                            view.tasks.retranscribe(view.selectedId, translateBox.checked, tpl ? tpl.id : "")
                            view.runningId = view.tasks.getRetranscribingTask()
                        }
                    }
                }
                // The re-transcription's progress and outcome. Their room is
                // kept while a task is shown, whether they show or not, and
                // gives the column no width of its own: the results switch,
                // the list and the task list beside never move or narrow when
                // they come or go. An outcome longer than the room lies over
                // the top of the results.
                Item {
                    objectName: "historyStatusArea"
                    Layout.fillWidth: true
                    // Without it the layout would take the area's present width as its wish.
                    Layout.preferredWidth: 0
                    implicitHeight: progressBar.implicitHeight + 4
                                    + Math.max(Math.ceil(statusMetrics.height), goToModels.implicitHeight)
                    visible: !!view.detail.taskId
                    z: 1
                    FontMetrics { id: statusMetrics; font: historyProgressText.font }

                    // Steps without a share of their own (reading the task, loading
                    // the model, translating) move the bar without a figure.
                    ProgressBar {
                        id: progressBar
                        objectName: "historyProgress"
                        anchors { left: parent.left; right: parent.right; top: parent.top }
                        visible: view.showsRunning
                        indeterminate: view.progressStatus !== "transcribing" && view.progressStatus !== "downloading"
                                       || view.progressPercent <= 0
                        from: 0
                        to: 100
                        value: view.progressPercent
                    }
                    Rectangle {
                        anchors { left: parent.left; right: parent.right }
                        y: view.showsRunning ? progressBar.height + 4 : 0
                        height: statusRow.implicitHeight
                        visible: historyProgressText.text.length > 0
                        color: historyProgressText.palette.window
                        RowLayout {
                            id: statusRow
                            anchors.fill: parent
                            spacing: 8
                            Label {
                                id: historyProgressText
                                objectName: "historyProgressText"
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                // Failures look like failures; the rest in the text's own colour.
                                color: !view.showsRunning && view.showsMessage && view.messageFailed ? "#b00020"
                                                                                                    : palette.windowText
                                text: view.showsRunning
                                      ? view.progressText(view.progressStatus)
                                        + (view.progressPercent > 0 ? " " + Math.round(view.progressPercent) + "%" : "…")
                                      : view.showsMessage
                                        ? view.message
                                        : (!!view.detail.taskId && view.runningId.length > 0
                                           ? "另一个任务正在重新转写，完成后才能开始新的重新转写" : "")
                            }
                            Button {
                                id: goToModels
                                objectName: "historyGoToModels"
                                Layout.alignment: Qt.AlignTop
                                text: "前往模型页下载"
                                visible: !view.showsRunning && view.showsMessage && !!view.messageModel.model_id
                                onClicked: view.openModelsRequested(view.messageModel)
                            }
                        }
                    }
                }

                // The switch's height is kept for a task without one: the
                // list below starts at the same line for every task.
                RowLayout {
                    Layout.fillWidth: true
                    Layout.preferredHeight: liveSide.implicitHeight
                    visible: !!view.detail.taskId
                    Label { text: "识别结果"; font.bold: true }
                    Item { Layout.fillWidth: true }
                    // Which lines the list shows: the chosen side is filled
                    // and ticked, the other is a plain button.
                    RowLayout {
                        objectName: "historyResultTabs"
                        visible: view.hasRetranscription
                        spacing: 0
                        ResultSide {
                            id: liveSide
                            objectName: "historyLiveResults"
                            text: "实时字幕"
                            highlighted: !view.showRetranscribed
                            onClicked: view.showRetranscribed = false
                        }
                        ResultSide {
                            objectName: "historyRetranscribedResults"
                            text: "重新转写结果"
                            highlighted: view.showRetranscribed
                            onClicked: view.showRetranscribed = true
                        }
                    }
                }
                ListView {
                    objectName: "historyResults"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    spacing: 4
                    model: view.showRetranscribed ? (view.retranscription.segments || []) : (view.detail.realtimeResults || [])
                    ScrollBar.vertical: ScrollBar {}
                    delegate: Column {
                        required property var modelData
                        width: ListView.view.width
                        Label {
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: modelData.text || ""
                        }
                        Label {
                            width: parent.width
                            wrapMode: Text.Wrap
                            visible: !!modelData.translation
                            opacity: 0.75
                            text: modelData.translation || ""
                        }
                    }
                }
            }
        }
    }

    ConfirmDialog {
        id: deleteDialog
        objectName: "historyDeleteDialog"
        // The task the question names, fixed when it is asked: the list may
        // change under the dialog while a live task saves.
        property string taskId: ""
        title: "删除任务"
        text: "确定删除任务 " + taskId + " 及其全部文件吗？此操作无法撤销。"
        onAccepted: view.deleteTask(taskId)
    }
}
