import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "AudioSources.js" as AudioSources

// Live task: what to listen to and with which model, languages and
// translator (or a stored template), start and stop, the task's state, the
// latest subtitle and the last error. The work runs in the backend's own
// thread; this view only sends the choices and shows what comes back.
ColumnLayout {
    id: livePage
    objectName: "liveView"
    spacing: 8

    readonly property bool hasBackend: typeof Backend !== "undefined" && Backend !== null
    readonly property string taskState: hasBackend ? Backend.state : "idle"
    readonly property bool idle: taskState === "idle"

    // With a template the template decides everything but the device.
    readonly property bool usesTemplate: templateChoice.currentIndex > 0
    // The chosen template's record ({} without one). The fields it decides are
    // greyed out and show what it will run; the user's own choices come back
    // when no template is chosen again.
    readonly property var chosenTemplate: {
        if (!usesTemplate) return ({})
        const id = templateChoice.currentValue
        for (let i = 0; i < templates.length; ++i)
            if (templates[i].id === id) return templates[i]
        return ({})
    }
    // The user's own languages and ticks while a template shows its own.
    property var ownChoices: null
    property var microphones: []
    property var loopbacks: []
    property var templates: (typeof TemplateManager !== "undefined" && TemplateManager) ? TemplateManager.getTemplateList() : []
    property var translators: (typeof TranslatorManager !== "undefined" && TranslatorManager) ? TranslatorManager.getTranslatorTypes() : []
    readonly property bool hasModels: typeof ModelManager !== "undefined" && ModelManager !== null
    property var models: hasModels ? ModelManager.getDownloadableModels("asr") : []
    property var languages: ["auto", "zh", "en", "ja", "ko", "fr", "de", "es", "ru"]
    readonly property var stateTexts: ({ "idle": "空闲", "starting": "正在启动…", "running": "运行中", "stopping": "正在停止…" })

    // The user asked for the models view showing `model` (the one a start
    // lacked; {} when the failure did not say which).
    signal openModelsRequested(var model)

    function refreshDevices() {
        if (!hasBackend) return
        microphones = Backend.getMicrophones()
        loopbacks = Backend.getLoopbackDevices()
    }

    function deviceModel() {
        const list = audioSource.currentValue === "loopback" ? loopbacks : microphones
        const out = [{ text: "默认设备", value: -1 }]
        for (let i = 0; i < list.length; ++i)
            out.push({ text: list[i].index + ": " + list[i].name, value: list[i].index })
        return out
    }

    function options() {
        const o = {
            audio_source: audioSource.currentValue,
            device_index: device.currentValue === undefined ? -1 : device.currentValue,
            source_lang: sourceLang.editText,
            target_lang: targetLang.editText,
            enable_translation: translate.checked,
            translator_type: translator.currentValue === undefined ? "microsoft" : translator.currentValue,
            keep_audio: keepAudio.checked
        }
        const m = modelChoice.currentValue
        if (m && m.model_id) {
            o.model_id = m.model_id
            if (m.distribution) o.distribution = m.distribution
            if (m.engine) o.engine = m.engine
        }
        if (templateChoice.currentIndex > 0) {
            // The template decides; only the device chosen here is added.
            return { template_id: templateChoice.currentValue, device_index: o.device_index }
        }
        return o
    }

    // The list entry's text of a model, as the model box names it.
    function modelText(modelId, distribution) {
        if (!modelId) return "默认模型"
        const rows = models
        for (let i = 0; i < rows.length; ++i) {
            const r = rows[i]
            if (r.model_id === modelId && (!distribution || r.distribution === distribution))
                return (r.display_name || r.model_id) + " / " + r.distribution + (r.installed ? "" : "  (未安装)")
        }
        return distribution ? modelId + " / " + distribution : modelId
    }
    function translatorText(type) {
        for (let i = 0; i < translators.length; ++i)
            if (translators[i].value === type) return translators[i].text
        return type || ""
    }

    function showTemplate() {
        const t = chosenTemplate
        if (usesTemplate) {
            if (!ownChoices)
                ownChoices = { source: sourceLang.editText, target: targetLang.editText,
                               translate: translate.checked, keepAudio: keepAudio.checked }
            sourceLang.editText = t.source_lang || ""
            targetLang.editText = t.target_lang || ""
            translate.checked = t.enable_translation === true
            keepAudio.checked = t.keep_audio !== false
        } else if (ownChoices) {
            sourceLang.editText = ownChoices.source
            targetLang.editText = ownChoices.target
            translate.checked = ownChoices.translate
            keepAudio.checked = ownChoices.keepAudio
            ownChoices = null
        }
    }
    onChosenTemplateChanged: showTemplate()

    Component.onCompleted: refreshDevices()

    Connections {
        target: livePage.hasBackend ? Backend : null
        function onDevicesChanged() { livePage.refreshDevices() }
    }
    // A start failed for a missing model: once that model is installed the
    // failure is no longer true. The backend names the model the start
    // resolved to, whichever way it was chosen.
    function missingModelInstalled() {
        if (!hasBackend || !hasModels || !Backend.lastErrorNeedsModel) return false
        const want = Backend.missingModel
        if (!want || !want.model_id) return false
        const rows = want.kind === "vad" ? ModelManager.getDownloadableModels("vad") : models
        return rows.some(function (r) {
            return r.model_id === want.model_id && r.distribution === want.distribution && r.installed === true
        })
    }

    Connections {
        target: livePage.hasModels ? ModelManager : null
        function onModelsChanged() {
            livePage.models = ModelManager.getDownloadableModels("asr")
            if (livePage.missingModelInstalled()) Backend.clearMissingModelError()
        }
    }
    Connections {
        target: (typeof TemplateManager !== "undefined" && TemplateManager) ? TemplateManager : null
        function onTemplateListChanged() { livePage.templates = TemplateManager.getTemplateList() }
    }
    Connections {
        target: (typeof TranslatorManager !== "undefined" && TranslatorManager) ? TranslatorManager : null
        function onTranslatorListChanged() { livePage.translators = TranslatorManager.getTranslatorTypes() }
    }

    Label { text: "实时任务"; font.bold: true; font.pixelSize: 18 }

    GridLayout {
        columns: 4
        columnSpacing: 12
        rowSpacing: 6
        Layout.fillWidth: true
        enabled: livePage.idle

        Label { text: "模板" }
        ChoiceBox {
            id: templateChoice
            objectName: "liveTemplate"
            Layout.fillWidth: true
            textRole: "text"
            valueRole: "value"
            model: {
                const out = [{ text: "不使用模板", value: "" }]
                for (let i = 0; i < livePage.templates.length; ++i)
                    out.push({ text: livePage.templates[i].name || livePage.templates[i].id, value: livePage.templates[i].id })
                return out
            }
        }
        Label { text: "音源" }
        ComboBox {
            id: audioSource
            objectName: "liveAudioSource"
            enabled: !livePage.usesTemplate
            Layout.fillWidth: true
            textRole: "text"
            valueRole: "value"
            model: AudioSources.list
            displayText: livePage.usesTemplate ? AudioSources.textOf(livePage.chosenTemplate.audio_source) : currentText
            Component.onCompleted: currentIndex = Math.max(0, indexOfValue(AudioSources.defaultSource))
        }

        Label { text: "设备" }
        ComboBox {
            id: device
            objectName: "liveDevice"
            Layout.fillWidth: true
            textRole: "text"
            valueRole: "value"
            model: { livePage.microphones; livePage.loopbacks; audioSource.currentIndex; return livePage.deviceModel() }
        }
        Button {
            objectName: "liveRefreshDevices"
            text: "刷新设备"
            enabled: livePage.hasBackend
            onClicked: Backend.refreshDevices()
        }
        Item { Layout.fillWidth: true }

        Label { text: "模型" }
        ChoiceBox {
            id: modelChoice
            objectName: "liveModel"
            enabled: !livePage.usesTemplate
            Layout.fillWidth: true
            Layout.columnSpan: 3
            textRole: "text"
            valueRole: "value"
            displayText: livePage.usesTemplate
                         ? livePage.modelText(livePage.chosenTemplate.model_id, livePage.chosenTemplate.distribution)
                         : currentText
            // Installed distributions first; the others are listed as not installed.
            model: {
                const out = [{ text: "默认模型", value: null }]
                const rows = livePage.models
                for (let pass = 0; pass < 2; ++pass) {
                    for (let i = 0; i < rows.length; ++i) {
                        const r = rows[i]
                        if ((pass === 0) !== (r.installed === true)) continue
                        out.push({ text: (r.display_name || r.model_id) + " / " + r.distribution
                                         + (r.installed ? "" : "  (未安装)"),
                                   value: { model_id: r.model_id, distribution: r.distribution, engine: r.engine } })
                    }
                }
                return out
            }
        }

        Label { text: "源语言" }
        ComboBox {
            id: sourceLang
            objectName: "liveSourceLang"
            enabled: !livePage.usesTemplate
            Layout.fillWidth: true
            editable: true
            model: livePage.languages
            currentIndex: 2
        }
        Label { text: "目标语言" }
        ComboBox {
            id: targetLang
            objectName: "liveTargetLang"
            enabled: !livePage.usesTemplate
            Layout.fillWidth: true
            editable: true
            model: livePage.languages
            currentIndex: 1
        }

        CheckBox { id: translate; objectName: "liveTranslate"; text: "翻译"; enabled: !livePage.usesTemplate }
        ChoiceBox {
            id: translator
            objectName: "liveTranslator"
            Layout.fillWidth: true
            enabled: translate.checked && !livePage.usesTemplate
            textRole: "text"
            valueRole: "value"
            model: livePage.translators
            displayText: livePage.usesTemplate ? livePage.translatorText(livePage.chosenTemplate.translator_type)
                                               : currentText
        }
        CheckBox { id: keepAudio; objectName: "liveKeepAudio"; text: "保存音频"; checked: true; enabled: !livePage.usesTemplate }
        Item { Layout.fillWidth: true }
    }

    RowLayout {
        spacing: 8
        Button {
            objectName: "liveStartButton"
            text: "开始"
            enabled: livePage.hasBackend && livePage.idle
            onClicked: Backend.startTask(livePage.options())
        }
        Button {
            objectName: "liveStopButton"
            text: "停止"
            enabled: livePage.hasBackend && (livePage.taskState === "starting" || livePage.taskState === "running")
            onClicked: Backend.stopTask()
        }
        Button {
            objectName: "liveShowOverlay"
            text: "显示字幕小窗"
            enabled: livePage.hasBackend
            onClicked: Backend.showSubtitleWindow()
        }
        Label {
            objectName: "liveState"
            text: "状态: " + (livePage.stateTexts[livePage.taskState] || livePage.taskState)
                  + (livePage.hasBackend && Backend.currentTaskId.length > 0 ? "  (" + Backend.currentTaskId + ")" : "")
        }
    }

    Frame {
        Layout.fillWidth: true
        Layout.fillHeight: true
        ColumnLayout {
            anchors.fill: parent
            Label {
                objectName: "liveSubtitle"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 20
                text: livePage.hasBackend && Backend.latestText.length > 0 ? Backend.latestText : "等待字幕中..."
            }
            Label {
                objectName: "liveTranslation"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 16
                opacity: 0.8
                text: livePage.hasBackend ? Backend.latestTranslation : ""
            }
            Item { Layout.fillHeight: true }
        }
    }

    // A start's work before the task runs (the voice-activity model's
    // download): said in the text's own colour, it is no failure.
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        visible: livePreparation.text.length > 0
        Label {
            id: livePreparation
            objectName: "livePreparation"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: livePage.hasBackend ? Backend.preparation : ""
        }
        ProgressBar {
            objectName: "livePreparationProgress"
            Layout.preferredWidth: 200
            from: 0
            to: 100
            indeterminate: !livePage.hasBackend || Backend.preparationPercent < 0
            value: livePage.hasBackend ? Math.max(0, Backend.preparationPercent) : 0
        }
        Label {
            objectName: "livePreparationPercent"
            visible: livePage.hasBackend && Backend.preparationPercent >= 0
            text: (livePage.hasBackend ? Backend.preparationPercent : 0) + "%"
        }
    }

    Label {
        objectName: "liveTranslationIssue"
        Layout.fillWidth: true
        visible: text.length > 0
        wrapMode: Text.Wrap
        color: "#8a5a00"
        text: livePage.hasBackend ? Backend.translationIssue : ""
    }

    Label {
        objectName: "liveWarning"
        Layout.fillWidth: true
        visible: text.length > 0
        wrapMode: Text.Wrap
        color: "#8a5a00"
        text: livePage.hasBackend ? Backend.lastWarning : ""
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        visible: liveError.text.length > 0
        Label {
            id: liveError
            objectName: "liveError"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: "#b00020"
            text: livePage.hasBackend ? Backend.lastError : ""
        }
        Button {
            objectName: "liveGoToModels"
            text: "前往模型页下载"
            visible: livePage.hasBackend && Backend.lastErrorNeedsModel
            onClicked: livePage.openModelsRequested(Backend.missingModel)
        }
    }
}
