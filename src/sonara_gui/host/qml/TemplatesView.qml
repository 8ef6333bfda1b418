import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "AudioSources.js" as AudioSources

// Task templates: the stored list on the left, the chosen template's form on
// the right (a new one when none is chosen). Saving and deleting go through
// TemplateManager; failures reach the message bar.
RowLayout {
    id: page
    objectName: "templatesView"
    spacing: 12

    property var templates: []
    property string currentId: ""      // "" while a new template is edited
    property string statusText: ""
    // Set when the manager reported why a save failed, so the view does not
    // cover that reason with a vaguer one.
    property bool failureReported: false

    readonly property var languages: ["zh", "en", "ja", "ko", "fr", "de", "es", "ru", "it", "pt"]
    readonly property bool hasModels: typeof ModelManager !== "undefined" && ModelManager !== null
    // The catalog's speech models, one entry per distribution, installed ones first.
    property var modelChoices: []
    // The translators a template can name, as the translators view last left them.
    property var translatorTypes: []

    function reload() {
        templates = TemplateManager ? TemplateManager.getTemplateList() : []
    }

    function reloadTranslators() {
        translatorTypes = TranslatorManager ? TranslatorManager.getTranslatorTypes() : []
    }

    function reloadModels() {
        const out = [{ text: "从模型列表中选择…", row: null }]
        const rows = hasModels ? ModelManager.getDownloadableModels("asr") : []
        for (let pass = 0; pass < 2; ++pass) {
            for (const r of rows) {
                if ((pass === 0) !== (r.installed === true)) continue
                out.push({ text: (r.display_name || r.model_id) + " · " + r.distribution
                                 + (r.installed ? "" : "  (未安装)"), row: r })
            }
        }
        modelChoices = out
        syncModelPick()
    }

    // The picker shows the entry of the fields' model when there is one.
    function syncModelPick() {
        let found = 0
        for (let i = 1; i < modelChoices.length; ++i) {
            const r = modelChoices[i].row
            if (r.model_id === modelField.text.trim() && r.distribution === distributionField.text.trim()
                    && r.engine === engineField.text.trim()) { found = i; break }
        }
        modelPick.currentIndex = found
    }

    function pickModel(index) {
        const choice = modelChoices[index]
        if (!choice || !choice.row) return
        modelField.text = choice.row.model_id
        distributionField.text = choice.row.distribution
        engineField.text = choice.row.engine
    }

    // Model, distribution and engine as saved: a distribution or engine left
    // to "自动" is resolved the way a live task resolves it, and a choice
    // written out in full is checked against the catalog the same way; null
    // (and a notice from the model manager) when the model is unknown.
    function resolvedModel() {
        const chosen = { model_id: modelField.text.trim(), distribution: distributionField.text.trim(),
                         engine: engineField.text.trim() }
        if (chosen.model_id.length === 0 || !hasModels)
            return chosen
        const r = ModelManager.resolveModelChoice(chosen.model_id, chosen.distribution, chosen.engine)
        if (!r.model_id) return null
        return { model_id: r.model_id, distribution: r.distribution, engine: r.engine }
    }

    // Devices of the chosen source: the default first, then what the backend lists.
    function deviceChoices(source, keep) {
        let out = [{ text: "默认设备", value: -1 }]
        let found = (keep === -1)
        if (Backend) {
            const list = source === "microphone" ? Backend.getMicrophones()
                       : source === "loopback" ? Backend.getLoopbackDevices() : []
            for (const d of (list || [])) {
                out.push({ text: d.name + " (#" + d.index + ")", value: d.index })
                if (d.index === keep) found = true
            }
        }
        if (!found) out.push({ text: "设备 #" + keep, value: keep })
        return out
    }

    function fill(record) {
        nameField.text = record.name || ""
        audioBox.currentIndex = Math.max(0, audioBox.indexOfValue(record.audio_source || AudioSources.defaultSource))
        deviceBox.model = deviceChoices(audioBox.currentValue, record.device_index === undefined ? -1 : record.device_index)
        deviceBox.currentIndex = Math.max(0, deviceBox.indexOfValue(record.device_index === undefined ? -1 : record.device_index))
        modelField.text = record.model_id || ""
        distributionField.text = record.distribution || ""
        engineField.text = record.engine || ""
        syncModelPick()
        translateBox.checked = record.enable_translation !== false
        translatorBox.currentIndex = Math.max(0, translatorBox.indexOfValue(record.translator_type || "microsoft"))
        sourceBox.editText = record.source_lang || "en"
        targetBox.editText = record.target_lang || "zh"
        cutoffBox.value = record.cutoff === undefined ? 5 : record.cutoff
        keepAudioBox.checked = record.keep_audio !== false
        statusText = ""
    }

    function startNew() {
        currentId = ""
        templateList.currentIndex = -1
        fill(TemplateManager ? TemplateManager.getDefaultConfig() : {})
    }

    function choose(index) {
        const record = templates[index]
        if (!record) return
        currentId = record.id
        templateList.currentIndex = index
        fill(record)
    }

    function save() {
        const name = nameField.text.trim()
        if (name.length === 0) { UserNotices.post("请输入模板名称"); return }
        if (TemplateManager.isNameExists(name, currentId)) { UserNotices.post("模板名称已存在: " + name); return }
        const model = resolvedModel()
        if (!model) return
        modelField.text = model.model_id
        distributionField.text = model.distribution
        engineField.text = model.engine
        syncModelPick()
        failureReported = false
        const ok = TemplateManager.saveTemplate(currentId, name, audioBox.currentValue, deviceBox.currentValue,
                                                model.model_id, model.distribution, model.engine, translateBox.checked,
                                                translatorBox.currentValue || "", sourceBox.editText.trim(),
                                                targetBox.editText.trim(), cutoffBox.value, keepAudioBox.checked)
        if (!ok) { if (!failureReported) UserNotices.post("保存模板失败: " + name); return }
        reload()
        for (let i = 0; i < templates.length; ++i) {
            if (templates[i].name === name) { currentId = templates[i].id; templateList.currentIndex = i; break }
        }
        statusText = "已保存"
    }

    function remove() {
        if (!currentId) return
        if (!TemplateManager.deleteTemplate(currentId)) { UserNotices.post("删除模板失败"); return }
        reload()
        startNew()
    }

    Component.onCompleted: { reload(); reloadTranslators(); reloadModels(); startNew() }

    Connections {
        target: TemplateManager
        function onTemplateListChanged() { page.reload() }
        function onSaveFailed(message) { page.failureReported = true; UserNotices.post(message) }
    }
    Connections {
        target: typeof TranslatorManager !== "undefined" ? TranslatorManager : null
        function onTranslatorListChanged() { page.reloadTranslators() }
    }
    Connections {
        target: page.hasModels ? ModelManager : null
        function onModelsChanged() { page.reloadModels() }
    }

    ColumnLayout {
        Layout.preferredWidth: 260
        Layout.fillHeight: true
        Label { text: "任务模板"; font.bold: true; font.pixelSize: 18 }
        ListView {
            id: templateList
            objectName: "templateList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            currentIndex: -1
            model: page.templates
            delegate: ItemDelegate {
                required property var modelData
                required property int index
                width: ListView.view.width
                text: modelData.name
                highlighted: ListView.isCurrentItem
                onClicked: page.choose(index)
            }
        }
        Button {
            objectName: "templateNew"
            text: "新建模板"
            onClicked: page.startNew()
        }
    }

    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        contentWidth: availableWidth

        GridLayout {
            width: parent.width
            columns: 2
            columnSpacing: 12
            rowSpacing: 8

            Label {
                Layout.columnSpan: 2
                text: page.currentId ? "编辑模板" : "新模板"
                font.bold: true
                font.pixelSize: 16
            }

            Label { text: "名称" }
            TextField { id: nameField; objectName: "templateName"; Layout.fillWidth: true; placeholderText: "模板名称" }

            Label { text: "音源" }
            ComboBox {
                id: audioBox
                objectName: "templateAudioSource"
                Layout.fillWidth: true
                model: AudioSources.list
                textRole: "text"
                valueRole: "value"
                onActivated: deviceBox.model = page.deviceChoices(currentValue, -1)
            }

            Label { text: "设备" }
            ComboBox {
                id: deviceBox
                objectName: "templateDevice"
                Layout.fillWidth: true
                textRole: "text"
                valueRole: "value"
            }

            Label { text: "选择模型" }
            ComboBox {
                id: modelPick
                objectName: "templateModelPick"
                Layout.fillWidth: true
                // Choosing one fills the three fields below.
                model: page.modelChoices
                textRole: "text"
                onActivated: (index) => page.pickModel(index)
            }

            Label { text: "模型" }
            TextField { id: modelField; objectName: "templateModel"; Layout.fillWidth: true; placeholderText: "默认模型" }

            Label { text: "模型分发" }
            TextField { id: distributionField; objectName: "templateDistribution"; Layout.fillWidth: true; placeholderText: "自动" }

            Label { text: "识别引擎" }
            TextField { id: engineField; objectName: "templateEngine"; Layout.fillWidth: true; placeholderText: "自动" }

            Label { text: "翻译" }
            CheckBox { id: translateBox; objectName: "templateTranslate"; text: "启用翻译" }

            Label { text: "翻译器" }
            ChoiceBox {
                id: translatorBox
                objectName: "templateTranslator"
                Layout.fillWidth: true
                enabled: translateBox.checked
                model: page.translatorTypes
                textRole: "text"
                valueRole: "value"
            }

            Label { text: "源语言" }
            ComboBox { id: sourceBox; objectName: "templateSourceLang"; Layout.fillWidth: true; editable: true; model: page.languages }

            Label { text: "目标语言" }
            ComboBox {
                id: targetBox
                objectName: "templateTargetLang"
                Layout.fillWidth: true
                editable: true
                enabled: translateBox.checked
                model: page.languages
            }

            Label { text: "最长语音段 (秒)" }
            // Wider than the allowed range: a length typed outside it is
            // kept and refused with a notice on saving, not cut silently.
            SpinBox {
                id: cutoffBox
                objectName: "templateCutoff"
                from: 0
                to: 9999
                value: 5
                editable: true
                textFromValue: function(value) { return String(value) }
                valueFromText: function(text) { return parseInt(text, 10) }
            }

            Label { text: "音频" }
            CheckBox { id: keepAudioBox; objectName: "templateKeepAudio"; text: "保留任务音频" }

            RowLayout {
                Layout.columnSpan: 2
                spacing: 8
                Button { objectName: "templateSave"; text: "保存"; highlighted: true; onClicked: page.save() }
                Button {
                    objectName: "templateDelete"
                    text: "删除"
                    enabled: page.currentId.length > 0
                    onClicked: deleteDialog.open()
                }
                Label { text: page.statusText; opacity: 0.7 }
            }
        }
    }

    ConfirmDialog {
        id: deleteDialog
        objectName: "templateDeleteDialog"
        title: "删除模板"
        text: "确定删除模板「" + nameField.text + "」吗？"
        onAccepted: page.remove()
    }
}
