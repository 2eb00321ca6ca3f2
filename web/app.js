/* Velkar page script: texts and language choice, the main page (series,
 * analysis and synchronisation with live progress) and the settings panel.
 * Talks only to the local server that served the page. */
'use strict';

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

const LANGS = [
  { code: 'en', name: 'English', flag: 'gb.svg' },
  { code: 'de', name: 'Deutsch', flag: 'de.svg' },
  { code: 'es', name: 'Español', flag: 'es.svg' },
  { code: 'nl', name: 'Nederlands', flag: 'nl.svg' },
  { code: 'hu', name: 'Magyar', flag: 'hu.svg' },
  { code: 'fr', name: 'Français', flag: 'fr.svg' },
];

const NBSP = '\u00a0';

const I18N = {
  en: {
    labelLanguage: 'Language',
    btnSettings: 'Settings',
    labelSeries: 'Series',
    statusReady: 'Ready',
    btnRefresh: 'Refresh series',
    btnSynchronize: 'Synchronize',
    sectionLog: 'Log',
    summaryMissing: 'Missing files:',
    summaryMismatch: 'Hash mismatches:',
    summaryVolume: 'Download volume:',
    settingsTitle: 'Settings',
    installationPath: 'Installation Path',
    currentSelection: 'Current selection',
    why: 'Why?',
    whyText: 'Velkar needs to know where Assetto Corsa is installed to compare and download the files of a series.',
    how: 'How?',
    howText: 'Click <em>Choose installation folder</em> and select the file <code>AssettoCorsa.exe</code>. Only the folder is stored.',
    privacy: 'Privacy',
    privacyText: 'The path remains local in <code>config.json</code> and is not sent to third parties.',
    chooseFolder: 'Choose installation folder',
    resetAll: 'Reset all settings',
    quickGuide: 'Quick guide',
    quickGuideLi1: 'Choose the installation folder (AssettoCorsa.exe).',
    quickGuideLi2: 'Click "Refresh list" and mark series.',
    quickGuideLi3: 'Every change is saved at once.',
    autosyncTitle: 'Automatic Synchronization',
    autosyncEnabledDesc: 'Synchronizes the marked series at start and at regular intervals, even when this page is closed.',
    autosyncSeries: 'Series',
    autosyncRefreshBtn: 'Refresh list',
    autosyncTip: 'Tip: only marked series are synchronized automatically.',
    noSeries: 'No series found.',
    configFileTitle: 'Configuration file',
    configLocationLabel: 'Location:',
    done: 'Done',
    autostartTitle: 'Autostart',
    autostartDesc: 'Start Velkar automatically when you sign in.',
    willBeCreatedOnSave: 'will be created on save',
    noSelection: '— no selection —',
    resetConfirmHtml: 'Really <strong>reset all settings</strong>? The path in <code>config.json</code> will be removed.',
    yesReset: 'Yes, reset',
    cancel: 'Cancel',
    autostartSaved: 'Autostart setting saved.',
    autostartFailedPrefix: 'Could not change autostart:',
    resetCancelled: 'Reset cancelled.',
    resetSuccess: 'All settings have been reset.',
    resetFailed: 'Reset failed:',
    dialogOpenedServer: 'The file dialog is already open on the desktop.',
    selectionErrorPrefix: 'Selection failed:',
    pathAcceptedPrefix: 'Path accepted:',
    syncComplete: 'Synchronization complete',
    setupNotCompleted: 'Setup not completed.',
    errorPrefix: 'Error:',
    wsConnected: 'Live connection established.',
    wsDisconnected: 'Live connection closed.',
    resetResponsePrefix: 'Reset response:',
    setupNotCompletedAfterReset: 'Setup not completed (after reset).',
    nativeSelectionSaved: 'Native selection saved. config.json updated.',
    configFound: 'Config found. Configuration file loaded successfully.',
    setupCurrentFailedPrefix: 'setup/current attempt failed:',
    noPathOpeningSettings: 'No path in config.json. Opening settings.',
    seriesLoadedPrefix: 'Series loaded:',
    analysisUpToDate: 'Analysis: all up to date - no sync required.',
    setupNotCompletedLimited: 'Setup not completed - limited functionality.',
    dialogRunning: 'Dialog already running…',
    dialogOpening: 'Opening native dialog…',
    listRefreshed: 'List refreshed.',
    loadingSeries: 'Loading series …',
    analysisRunning: 'Analysis running …',
    startingSync: 'Starting synchronization …',
    acPickerTitle: 'Select AssettoCorsa.exe',
    acPickerClose: '×',
    acPickerBody1: 'Click <strong>Select file</strong> to choose the <code>AssettoCorsa.exe</code>.',
    acPickerBody2: 'Only the folder of the file is stored.',
    acPickerCancel: 'Cancel',
    acPickerChoose: 'Select file',
    allUpToDate: 'All up to date — no downloads needed.',
  },
  de: {
    labelLanguage: 'Sprache',
    btnSettings: 'Einstellungen',
    labelSeries: 'Serie',
    statusReady: 'Bereit',
    btnRefresh: 'Serien aktualisieren',
    btnSynchronize: 'Synchronisieren',
    sectionLog: 'Protokoll',
    summaryMissing: 'Fehlende Dateien:',
    summaryMismatch: 'Hash-Abweichungen:',
    summaryVolume: 'Download-Volumen:',
    settingsTitle: 'Einstellungen',
    installationPath: 'Installationspfad',
    currentSelection: 'Aktuelle Auswahl',
    why: 'Warum?',
    whyText: 'Velkar muss wissen, wo Assetto Corsa installiert ist, um die Dateien einer Serie zu vergleichen und herunterzuladen.',
    how: 'Wie?',
    howText: 'Klicke auf <em>Installationsordner wählen</em> und wähle die Datei <code>AssettoCorsa.exe</code> aus. Gespeichert wird nur der Ordner.',
    privacy: 'Datenschutz',
    privacyText: 'Der Pfad bleibt lokal in <code>config.json</code> und wird nicht an Dritte weitergegeben.',
    chooseFolder: 'Installationsordner wählen',
    resetAll: 'Alle Einstellungen zurücksetzen',
    quickGuide: 'Kurzanleitung',
    quickGuideLi1: 'Installationsordner wählen (AssettoCorsa.exe).',
    quickGuideLi2: '„Liste aktualisieren“ klicken, Serien markieren.',
    quickGuideLi3: 'Jede Änderung wird sofort gespeichert.',
    autosyncTitle: 'Automatische Synchronisierung',
    autosyncEnabledDesc: 'Synchronisiert die markierten Serien beim Start und in regelmäßigen Abständen, auch wenn diese Seite geschlossen ist.',
    autosyncSeries: 'Serien',
    autosyncRefreshBtn: 'Liste aktualisieren',
    autosyncTip: 'Tipp: Nur markierte Serien werden automatisch synchronisiert.',
    noSeries: 'Keine Serien gefunden.',
    configFileTitle: 'Konfigurationsdatei',
    configLocationLabel: 'Pfad:',
    done: 'Fertig',
    autostartTitle: 'Autostart',
    autostartDesc: 'Velkar automatisch starten, wenn du dich anmeldest.',
    willBeCreatedOnSave: 'wird beim Speichern angelegt',
    noSelection: '— keine Auswahl —',
    resetConfirmHtml: 'Wirklich <strong>alle Einstellungen zurücksetzen</strong>? Der Pfad in <code>config.json</code> wird entfernt.',
    yesReset: 'Ja, zurücksetzen',
    cancel: 'Abbrechen',
    autostartSaved: 'Autostart-Einstellung gespeichert.',
    autostartFailedPrefix: 'Autostart konnte nicht geändert werden:',
    resetCancelled: 'Zurücksetzen abgebrochen.',
    resetSuccess: 'Alle Einstellungen wurden zurückgesetzt.',
    resetFailed: 'Zurücksetzen fehlgeschlagen:',
    dialogOpenedServer: 'Der Dateidialog ist auf dem Desktop schon offen.',
    selectionErrorPrefix: 'Auswahl fehlgeschlagen:',
    pathAcceptedPrefix: 'Pfad übernommen:',
    syncComplete: 'Synchronisierung abgeschlossen',
    setupNotCompleted: 'Einrichtung nicht abgeschlossen.',
    errorPrefix: 'Fehler:',
    wsConnected: 'Live-Verbindung hergestellt.',
    wsDisconnected: 'Live-Verbindung getrennt.',
    resetResponsePrefix: 'Antwort auf das Zurücksetzen:',
    setupNotCompletedAfterReset: 'Einrichtung nicht abgeschlossen (nach dem Zurücksetzen).',
    nativeSelectionSaved: 'Auswahl gespeichert. config.json aktualisiert.',
    configFound: 'Konfiguration gefunden und geladen.',
    setupCurrentFailedPrefix: 'Versuch /setup/current fehlgeschlagen:',
    noPathOpeningSettings: 'Kein Pfad in config.json. Einstellungen werden geöffnet.',
    seriesLoadedPrefix: 'Serien geladen:',
    analysisUpToDate: 'Analyse: alles aktuell – keine Synchronisierung nötig.',
    setupNotCompletedLimited: 'Einrichtung nicht abgeschlossen – eingeschränkte Funktionen.',
    dialogRunning: 'Dialog läuft bereits…',
    dialogOpening: 'Dateidialog wird geöffnet…',
    listRefreshed: 'Liste aktualisiert.',
    loadingSeries: 'Serien werden geladen …',
    analysisRunning: 'Analyse läuft …',
    startingSync: 'Synchronisierung startet …',
    acPickerTitle: 'AssettoCorsa.exe auswählen',
    acPickerClose: '×',
    acPickerBody1: 'Klicke auf <strong>Datei auswählen</strong>, um die <code>AssettoCorsa.exe</code> zu wählen.',
    acPickerBody2: 'Gespeichert wird nur der Ordner der Datei.',
    acPickerCancel: 'Abbrechen',
    acPickerChoose: 'Datei auswählen',
    allUpToDate: 'Alles aktuell – keine Downloads nötig.',
  },
  es: {
    labelLanguage: 'Idioma',
    btnSettings: 'Ajustes',
    labelSeries: 'Serie',
    statusReady: 'Listo',
    btnRefresh: 'Actualizar series',
    btnSynchronize: 'Sincronizar',
    sectionLog: 'Registro',
    summaryMissing: 'Archivos que faltan:',
    summaryMismatch: 'Hashes distintos:',
    summaryVolume: 'Volumen de descarga:',
    settingsTitle: 'Ajustes',
    installationPath: 'Ruta de instalación',
    currentSelection: 'Selección actual',
    why: '¿Por qué?',
    whyText: 'Velkar necesita saber dónde está instalado Assetto Corsa para comparar y descargar los archivos de una serie.',
    how: '¿Cómo?',
    howText: 'Haz clic en <em>Elegir carpeta de instalación</em> y selecciona el archivo <code>AssettoCorsa.exe</code>. Solo se guarda la carpeta.',
    privacy: 'Privacidad',
    privacyText: 'La ruta se queda en tu equipo, en <code>config.json</code>, y no se envía a terceros.',
    chooseFolder: 'Elegir carpeta de instalación',
    resetAll: 'Restablecer todos los ajustes',
    quickGuide: 'Guía rápida',
    quickGuideLi1: 'Elige la carpeta de instalación (AssettoCorsa.exe).',
    quickGuideLi2: 'Haz clic en "Actualizar lista" y marca series.',
    quickGuideLi3: 'Cada cambio se guarda al instante.',
    autosyncTitle: 'Sincronización automática',
    autosyncEnabledDesc: 'Sincroniza las series marcadas al arrancar y a intervalos regulares, aunque esta página esté cerrada.',
    autosyncSeries: 'Series',
    autosyncRefreshBtn: 'Actualizar lista',
    autosyncTip: 'Consejo: solo se sincronizan automáticamente las series marcadas.',
    noSeries: 'No se encontraron series.',
    configFileTitle: 'Archivo de configuración',
    configLocationLabel: 'Ubicación:',
    done: 'Hecho',
    autostartTitle: 'Inicio automático',
    autostartDesc: 'Inicia Velkar automáticamente cuando inicies sesión.',
    willBeCreatedOnSave: 'se creará al guardar',
    noSelection: '— sin selección —',
    resetConfirmHtml: '¿Seguro que quieres <strong>restablecer todos los ajustes</strong>? Se borrará la ruta de <code>config.json</code>.',
    yesReset: 'Sí, restablecer',
    cancel: 'Cancelar',
    autostartSaved: 'Inicio automático guardado.',
    autostartFailedPrefix: 'No se pudo cambiar el inicio automático:',
    resetCancelled: 'Restablecimiento cancelado.',
    resetSuccess: 'Se han restablecido todos los ajustes.',
    resetFailed: 'No se pudo restablecer:',
    dialogOpenedServer: 'El diálogo de archivos ya está abierto en el escritorio.',
    selectionErrorPrefix: 'Error en la selección:',
    pathAcceptedPrefix: 'Ruta aceptada:',
    syncComplete: 'Sincronización completada',
    setupNotCompleted: 'Configuración sin completar.',
    errorPrefix: 'Error:',
    wsConnected: 'Conexión en directo establecida.',
    wsDisconnected: 'Conexión en directo cerrada.',
    resetResponsePrefix: 'Respuesta del restablecimiento:',
    setupNotCompletedAfterReset: 'Configuración sin completar (tras restablecer).',
    nativeSelectionSaved: 'Selección guardada. config.json actualizado.',
    configFound: 'Configuración encontrada y cargada.',
    setupCurrentFailedPrefix: 'Intento /setup/current fallido:',
    noPathOpeningSettings: 'No hay ruta en config.json. Abriendo los ajustes.',
    seriesLoadedPrefix: 'Series cargadas:',
    analysisUpToDate: 'Análisis: todo al día, no hace falta sincronizar.',
    setupNotCompletedLimited: 'Configuración sin completar: funciones limitadas.',
    dialogRunning: 'El diálogo ya está abierto…',
    dialogOpening: 'Abriendo el diálogo…',
    listRefreshed: 'Lista actualizada.',
    loadingSeries: 'Cargando series …',
    analysisRunning: 'Análisis en curso …',
    startingSync: 'Iniciando la sincronización …',
    acPickerTitle: 'Seleccionar AssettoCorsa.exe',
    acPickerClose: '×',
    acPickerBody1: 'Haz clic en <strong>Seleccionar archivo</strong> para elegir <code>AssettoCorsa.exe</code>.',
    acPickerBody2: 'Solo se guarda la carpeta del archivo.',
    acPickerCancel: 'Cancelar',
    acPickerChoose: 'Seleccionar archivo',
    allUpToDate: 'Todo al día: no hace falta descargar nada.',
  },
  nl: {
    labelLanguage: 'Taal',
    btnSettings: 'Instellingen',
    labelSeries: 'Serie',
    statusReady: 'Gereed',
    btnRefresh: 'Series verversen',
    btnSynchronize: 'Synchroniseren',
    sectionLog: 'Logboek',
    summaryMissing: 'Ontbrekende bestanden:',
    summaryMismatch: 'Afwijkende hashes:',
    summaryVolume: 'Downloadvolume:',
    settingsTitle: 'Instellingen',
    installationPath: 'Installatiepad',
    currentSelection: 'Huidige selectie',
    why: 'Waarom?',
    whyText: 'Velkar moet weten waar Assetto Corsa is geïnstalleerd om de bestanden van een serie te vergelijken en te downloaden.',
    how: 'Hoe?',
    howText: 'Klik op <em>Installatiemap kiezen</em> en selecteer het bestand <code>AssettoCorsa.exe</code>. Alleen de map wordt opgeslagen.',
    privacy: 'Privacy',
    privacyText: 'Het pad blijft lokaal in <code>config.json</code> en wordt niet met derden gedeeld.',
    chooseFolder: 'Installatiemap kiezen',
    resetAll: 'Alle instellingen resetten',
    quickGuide: 'Snelstart',
    quickGuideLi1: 'Kies de installatiemap (AssettoCorsa.exe).',
    quickGuideLi2: 'Klik op "Lijst verversen" en markeer series.',
    quickGuideLi3: 'Elke wijziging wordt meteen opgeslagen.',
    autosyncTitle: 'Automatische synchronisatie',
    autosyncEnabledDesc: 'Synchroniseert de gemarkeerde series bij het opstarten en daarna regelmatig, ook als deze pagina gesloten is.',
    autosyncSeries: 'Series',
    autosyncRefreshBtn: 'Lijst verversen',
    autosyncTip: 'Tip: alleen gemarkeerde series worden automatisch gesynchroniseerd.',
    noSeries: 'Geen series gevonden.',
    configFileTitle: 'Configuratiebestand',
    configLocationLabel: 'Locatie:',
    done: 'Gereed',
    autostartTitle: 'Automatisch starten',
    autostartDesc: 'Start Velkar automatisch wanneer je je aanmeldt.',
    willBeCreatedOnSave: 'wordt bij opslaan aangemaakt',
    noSelection: '— geen selectie —',
    resetConfirmHtml: 'Wil je echt <strong>alle instellingen resetten</strong>? Het pad in <code>config.json</code> wordt verwijderd.',
    yesReset: 'Ja, resetten',
    cancel: 'Annuleren',
    autostartSaved: 'Instelling voor automatisch starten opgeslagen.',
    autostartFailedPrefix: 'Automatisch starten kon niet worden gewijzigd:',
    resetCancelled: 'Resetten geannuleerd.',
    resetSuccess: 'Alle instellingen zijn gereset.',
    resetFailed: 'Resetten mislukt:',
    dialogOpenedServer: 'Het bestandsvenster is al geopend op het bureaublad.',
    selectionErrorPrefix: 'Selectie mislukt:',
    pathAcceptedPrefix: 'Pad overgenomen:',
    syncComplete: 'Synchronisatie voltooid',
    setupNotCompleted: 'Configuratie niet voltooid.',
    errorPrefix: 'Fout:',
    wsConnected: 'Liveverbinding gemaakt.',
    wsDisconnected: 'Liveverbinding verbroken.',
    resetResponsePrefix: 'Antwoord op reset:',
    setupNotCompletedAfterReset: 'Configuratie niet voltooid (na reset).',
    nativeSelectionSaved: 'Selectie opgeslagen. config.json bijgewerkt.',
    configFound: 'Configuratie gevonden en geladen.',
    setupCurrentFailedPrefix: 'Poging /setup/current mislukt:',
    noPathOpeningSettings: 'Geen pad in config.json. Instellingen worden geopend.',
    seriesLoadedPrefix: 'Series geladen:',
    analysisUpToDate: 'Analyse: alles is actueel - synchroniseren niet nodig.',
    setupNotCompletedLimited: 'Configuratie niet voltooid - beperkte functionaliteit.',
    dialogRunning: 'Venster is al geopend…',
    dialogOpening: 'Bestandsvenster wordt geopend…',
    listRefreshed: 'Lijst ververst.',
    loadingSeries: 'Series laden …',
    analysisRunning: 'Analyse bezig …',
    startingSync: 'Synchronisatie start …',
    acPickerTitle: 'AssettoCorsa.exe selecteren',
    acPickerClose: '×',
    acPickerBody1: 'Klik op <strong>Bestand selecteren</strong> om <code>AssettoCorsa.exe</code> te kiezen.',
    acPickerBody2: 'Alleen de map van het bestand wordt opgeslagen.',
    acPickerCancel: 'Annuleren',
    acPickerChoose: 'Bestand selecteren',
    allUpToDate: 'Alles is actueel — geen downloads nodig.',
  },
  hu: {
    labelLanguage: 'Nyelv',
    btnSettings: 'Beállítások',
    labelSeries: 'Sorozat',
    statusReady: 'Kész',
    btnRefresh: 'Sorozatok frissítése',
    btnSynchronize: 'Szinkronizálás',
    sectionLog: 'Napló',
    summaryMissing: 'Hiányzó fájlok:',
    summaryMismatch: 'Eltérő hash-ek:',
    summaryVolume: 'Letöltendő méret:',
    settingsTitle: 'Beállítások',
    installationPath: 'Telepítési útvonal',
    currentSelection: 'Jelenlegi kiválasztás',
    why: 'Miért?',
    whyText: 'A Velkarnak tudnia kell, hová telepítetted az Assetto Corsát, hogy össze tudja vetni és le tudja tölteni egy sorozat fájljait.',
    how: 'Hogyan?',
    howText: 'Kattints a <em>Telepítési mappa kiválasztása</em> gombra, és válaszd ki az <code>AssettoCorsa.exe</code> fájlt. Csak a mappa kerül mentésre.',
    privacy: 'Adatvédelem',
    privacyText: 'Az útvonal helyben marad a <code>config.json</code> fájlban, és nem kerül harmadik félhez.',
    chooseFolder: 'Telepítési mappa kiválasztása',
    resetAll: 'Minden beállítás visszaállítása',
    quickGuide: 'Rövid útmutató',
    quickGuideLi1: 'Válaszd ki a telepítési mappát (AssettoCorsa.exe).',
    quickGuideLi2: 'Kattints a „Lista frissítése” gombra, jelöld a sorozatokat.',
    quickGuideLi3: 'Minden módosítás azonnal mentésre kerül.',
    autosyncTitle: 'Automatikus szinkronizálás',
    autosyncEnabledDesc: 'Induláskor és rendszeres időközönként szinkronizálja a megjelölt sorozatokat, akkor is, ha ez az oldal zárva van.',
    autosyncSeries: 'Sorozatok',
    autosyncRefreshBtn: 'Lista frissítése',
    autosyncTip: 'Tipp: csak a megjelölt sorozatok szinkronizálódnak automatikusan.',
    noSeries: 'Nem található sorozat.',
    configFileTitle: 'Konfigurációs fájl',
    configLocationLabel: 'Hely:',
    done: 'Kész',
    autostartTitle: 'Automatikus indítás',
    autostartDesc: 'A Velkar automatikusan elindul, amikor bejelentkezel.',
    willBeCreatedOnSave: 'mentéskor jön létre',
    noSelection: '— nincs kiválasztva —',
    resetConfirmHtml: 'Biztosan <strong>visszaállítod az összes beállítást</strong>? Az útvonal törlődik a <code>config.json</code> fájlból.',
    yesReset: 'Igen, visszaállítás',
    cancel: 'Mégse',
    autostartSaved: 'Automatikus indítás mentve.',
    autostartFailedPrefix: 'Az automatikus indítást nem sikerült módosítani:',
    resetCancelled: 'Visszaállítás megszakítva.',
    resetSuccess: 'Minden beállítás visszaállítva.',
    resetFailed: 'A visszaállítás nem sikerült:',
    dialogOpenedServer: 'A fájlválasztó már nyitva van az asztalon.',
    selectionErrorPrefix: 'A kiválasztás nem sikerült:',
    pathAcceptedPrefix: 'Útvonal elfogadva:',
    syncComplete: 'Szinkronizálás kész',
    setupNotCompleted: 'A beállítás nincs befejezve.',
    errorPrefix: 'Hiba:',
    wsConnected: 'Élő kapcsolat létrejött.',
    wsDisconnected: 'Élő kapcsolat megszakadt.',
    resetResponsePrefix: 'A visszaállítás válasza:',
    setupNotCompletedAfterReset: 'A beállítás nincs befejezve (visszaállítás után).',
    nativeSelectionSaved: 'Kiválasztás mentve. config.json frissítve.',
    configFound: 'Konfiguráció megtalálva és betöltve.',
    setupCurrentFailedPrefix: 'A /setup/current hívás sikertelen:',
    noPathOpeningSettings: 'Nincs útvonal a config.json fájlban. Beállítások megnyitása.',
    seriesLoadedPrefix: 'Sorozatok betöltve:',
    analysisUpToDate: 'Elemzés: minden naprakész – nincs szükség szinkronizálásra.',
    setupNotCompletedLimited: 'A beállítás nincs befejezve – korlátozott működés.',
    dialogRunning: 'A fájlválasztó már fut…',
    dialogOpening: 'Fájlválasztó megnyitása…',
    listRefreshed: 'Lista frissítve.',
    loadingSeries: 'Sorozatok betöltése …',
    analysisRunning: 'Elemzés folyamatban …',
    startingSync: 'Szinkronizálás indítása …',
    acPickerTitle: 'AssettoCorsa.exe kiválasztása',
    acPickerClose: '×',
    acPickerBody1: 'Kattints a <strong>Fájl kiválasztása</strong> gombra az <code>AssettoCorsa.exe</code> kiválasztásához.',
    acPickerBody2: 'Csak a fájl mappája kerül mentésre.',
    acPickerCancel: 'Mégse',
    acPickerChoose: 'Fájl kiválasztása',
    allUpToDate: 'Minden naprakész – nincs szükség letöltésre.',
  },
  fr: {
    labelLanguage: 'Langue',
    btnSettings: 'Paramètres',
    labelSeries: 'Série',
    statusReady: 'Prêt',
    btnRefresh: 'Actualiser les séries',
    btnSynchronize: 'Synchroniser',
    sectionLog: 'Journal',
    summaryMissing: 'Fichiers manquants' + NBSP + ':',
    summaryMismatch: 'Empreintes différentes' + NBSP + ':',
    summaryVolume: 'Volume à télécharger' + NBSP + ':',
    settingsTitle: 'Paramètres',
    installationPath: 'Chemin d’installation',
    currentSelection: 'Sélection actuelle',
    why: 'Pourquoi' + NBSP + '?',
    whyText: 'Velkar doit savoir où Assetto Corsa est installé pour comparer et télécharger les fichiers d’une série.',
    how: 'Comment' + NBSP + '?',
    howText: 'Cliquez sur <em>Choisir le dossier d’installation</em> et sélectionnez le fichier <code>AssettoCorsa.exe</code>. Seul le dossier est enregistré.',
    privacy: 'Confidentialité',
    privacyText: 'Le chemin reste sur votre ordinateur, dans <code>config.json</code>, et n’est pas transmis à des tiers.',
    chooseFolder: 'Choisir le dossier d’installation',
    resetAll: 'Réinitialiser tous les paramètres',
    quickGuide: 'Guide rapide',
    quickGuideLi1: 'Choisissez le dossier d’installation (AssettoCorsa.exe).',
    quickGuideLi2: 'Cliquez sur «' + NBSP + 'Actualiser la liste' + NBSP + '», marquez des séries.',
    quickGuideLi3: 'Chaque modification est enregistrée immédiatement.',
    autosyncTitle: 'Synchronisation automatique',
    autosyncEnabledDesc: 'Synchronise les séries marquées au démarrage puis à intervalles réguliers, même lorsque cette page est fermée.',
    autosyncSeries: 'Séries',
    autosyncRefreshBtn: 'Actualiser la liste',
    autosyncTip: 'Astuce' + NBSP + ': seules les séries marquées sont synchronisées automatiquement.',
    noSeries: 'Aucune série trouvée.',
    configFileTitle: 'Fichier de configuration',
    configLocationLabel: 'Emplacement' + NBSP + ':',
    done: 'Terminé',
    autostartTitle: 'Démarrage automatique',
    autostartDesc: 'Démarrer Velkar automatiquement à l’ouverture de votre session.',
    willBeCreatedOnSave: 'sera créé à l’enregistrement',
    noSelection: '— aucune sélection —',
    resetConfirmHtml: 'Voulez-vous vraiment <strong>réinitialiser tous les paramètres</strong>' + NBSP + '? Le chemin dans <code>config.json</code> sera supprimé.',
    yesReset: 'Oui, réinitialiser',
    cancel: 'Annuler',
    autostartSaved: 'Démarrage automatique enregistré.',
    autostartFailedPrefix: 'Impossible de modifier le démarrage automatique' + NBSP + ':',
    resetCancelled: 'Réinitialisation annulée.',
    resetSuccess: 'Tous les paramètres ont été réinitialisés.',
    resetFailed: 'Échec de la réinitialisation' + NBSP + ':',
    dialogOpenedServer: 'La boîte de dialogue est déjà ouverte sur le bureau.',
    selectionErrorPrefix: 'Échec de la sélection' + NBSP + ':',
    pathAcceptedPrefix: 'Chemin accepté' + NBSP + ':',
    syncComplete: 'Synchronisation terminée',
    setupNotCompleted: 'Configuration inachevée.',
    errorPrefix: 'Erreur' + NBSP + ':',
    wsConnected: 'Connexion en direct établie.',
    wsDisconnected: 'Connexion en direct fermée.',
    resetResponsePrefix: 'Réponse de la réinitialisation' + NBSP + ':',
    setupNotCompletedAfterReset: 'Configuration inachevée (après réinitialisation).',
    nativeSelectionSaved: 'Sélection enregistrée. config.json mis à jour.',
    configFound: 'Configuration trouvée et chargée.',
    setupCurrentFailedPrefix: 'Échec de /setup/current' + NBSP + ':',
    noPathOpeningSettings: 'Aucun chemin dans config.json. Ouverture des paramètres.',
    seriesLoadedPrefix: 'Séries chargées' + NBSP + ':',
    analysisUpToDate: 'Analyse' + NBSP + ': tout est à jour, aucune synchronisation nécessaire.',
    setupNotCompletedLimited: 'Configuration inachevée' + NBSP + ': fonctions limitées.',
    dialogRunning: 'Boîte de dialogue déjà ouverte…',
    dialogOpening: 'Ouverture de la boîte de dialogue…',
    listRefreshed: 'Liste actualisée.',
    loadingSeries: 'Chargement des séries…',
    analysisRunning: 'Analyse en cours…',
    startingSync: 'Démarrage de la synchronisation…',
    acPickerTitle: 'Sélectionner AssettoCorsa.exe',
    acPickerClose: '×',
    acPickerBody1: 'Cliquez sur <strong>Sélectionner le fichier</strong> pour choisir <code>AssettoCorsa.exe</code>.',
    acPickerBody2: 'Seul le dossier du fichier est enregistré.',
    acPickerCancel: 'Annuler',
    acPickerChoose: 'Sélectionner le fichier',
    allUpToDate: 'Tout est à jour — aucun téléchargement nécessaire.',
  },
};

let currentLang = 'en';

function normalizeLang(code) {
  return LANGS.some((l) => l.code === code) ? code : 'en';
}

function getLang() {
  try {
    return normalizeLang(localStorage.getItem('lang'));
  } catch (e) {
    return currentLang;
  }
}

function t(key) {
  const table = I18N[currentLang] || I18N.en;
  if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  if (Object.prototype.hasOwnProperty.call(I18N.en, key)) return I18N.en[key];
  return key;
}

// A text is markup when it holds a tag start or a named entity.
function isMarkup(text) {
  return /<[A-Za-z0-9_]/.test(text) || /&[a-z]+;/i.test(text);
}

function rememberLang(code) {
  currentLang = normalizeLang(code);
  try {
    localStorage.setItem('lang', currentLang);
  } catch (e) { /* storage unavailable: the choice lives for this page only */ }
  document.documentElement.setAttribute('lang', currentLang);
  return currentLang;
}

function announceLang(code) {
  return apiFetchNoRoot('/api/language', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ language: code }),
  }).catch(() => {});
}

// Stores and announces a language; the promise settles when the server has
// answered (or failed), which callers need not wait for.
function setLang(code) {
  return announceLang(rememberLang(code));
}

function setFirstText(el, text) {
  if (!el) return;
  if (el.firstChild && el.firstChild.nodeType === Node.TEXT_NODE) el.firstChild.nodeValue = text;
  else el.insertBefore(document.createTextNode(text), el.firstChild);
}

function applyI18n(root) {
  const scope = root || document;
  scope.querySelectorAll('[data-i18n]').forEach((el) => {
    const text = t(el.getAttribute('data-i18n'));
    if (isMarkup(text)) el.innerHTML = text;
    else el.textContent = text;
  });
  const set = (id, text) => {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  };
  set('openSettingsBtn', t('btnSettings'));
  const label = document.querySelector('label[for="series"]');
  if (label) label.textContent = t('labelSeries');
  set('statusText', t('statusReady'));
  set('refresh', t('btnRefresh'));
  set('analyse', t('btnSynchronize'));
  const parts = document.querySelectorAll('.summary-bar > div');
  ['summaryMissing', 'summaryMismatch', 'summaryVolume'].forEach((key, i) => {
    setFirstText(parts[i], t(key) + ' ');
  });
  const log = document.getElementById('log');
  const header = log && log.closest('.card') && log.closest('.card').querySelector('.card-header');
  if (header) header.textContent = t('sectionLog');
}

function buildFlags(group) {
  group.textContent = '';
  LANGS.forEach((l) => {
    const span = document.createElement('span');
    span.className = 'lang-emoji';
    span.setAttribute('role', 'button');
    span.title = l.name;
    span.dataset.lang = l.code;
    span.setAttribute('aria-pressed', 'false');
    span.style.cursor = 'pointer';
    span.style.lineHeight = '1';
    const img = document.createElement('img');
    img.className = 'flag-icon';
    img.src = '/flags/' + l.flag;
    img.alt = l.name;
    span.appendChild(img);
    group.appendChild(span);
  });
}

function initLangFlags() {
  const header = document.getElementById('langEmojis');
  if (header) buildFlags(header);
  const inPanel = settingsOverlay && settingsOverlay.querySelector('#langEmojisSettings');
  if (inPanel) buildFlags(inPanel);
  const btn = document.getElementById('openSettingsBtn');
  if (header && btn && btn.nextSibling !== header) btn.after(header);
  if (header) header.style.marginLeft = '.35rem';
}

function updateLangButtons() {
  document.querySelectorAll('#langEmojis .lang-emoji, #langEmojisSettings .lang-emoji').forEach((el) => {
    const on = el.dataset.lang === currentLang;
    el.setAttribute('aria-pressed', on ? 'true' : 'false');
    el.classList.toggle('active', on);
  });
}

function onFlagClick(ev) {
  const flag = ev.target instanceof Element ? ev.target.closest('.lang-emoji') : null;
  if (!flag || !flag.closest('#langEmojis, #langEmojisSettings')) return;
  const told = setLang(flag.dataset.lang);
  if (settingsOverlay) {
    applyI18n(document);
    updateLangButtons();
    return;
  }
  // The new page reads the server's language at start, so the choice must
  // have reached the server before the reload (a reload would abort it).
  Promise.race([told, sleep(2000)]).then(() => {
    try {
      location.reload();
    } catch (e) {
      applyI18n(document);
      updateLangButtons();
    }
  });
}

// ---------------------------------------------------------------------------
// Shared routines: log, toasts, sizes, API calls, templates
// ---------------------------------------------------------------------------

const LOG_PREFIXES = [
  ['Series loaded:', 'seriesLoadedPrefix'],
  ['Reset response:', 'resetResponsePrefix'],
  ['setup/current attempt failed:', 'setupCurrentFailedPrefix'],
  ['Error:', 'errorPrefix'],
];
const LOG_WHOLE = {
  'Native selection saved. config.json updated.': 'nativeSelectionSaved',
  'Config found. Configuration file loaded successfully.': 'configFound',
  'No path in config.json. Opening settings.': 'noPathOpeningSettings',
  'Synchronization completed': 'syncComplete',
  'Setup not completed - limited functionality.': 'setupNotCompletedLimited',
  'Setup not completed.': 'setupNotCompleted',
  'Setup not completed (after reset).': 'setupNotCompletedAfterReset',
};

function translateLogMessage(msg) {
  for (const [prefix, key] of LOG_PREFIXES) {
    if (msg.startsWith(prefix)) return t(key) + msg.slice(prefix.length);
  }
  if (msg.startsWith('Analysis: all up to date')) return t('analysisUpToDate');
  if (Object.prototype.hasOwnProperty.call(LOG_WHOLE, msg)) return t(LOG_WHOLE[msg]);
  return msg;
}

function _log(message) {
  const el = document.getElementById('log');
  if (!el) return;
  const line = new Date().toLocaleTimeString() + ' - ' + translateLogMessage(String(message)) + '\n';
  el.appendChild(document.createTextNode(line));
  el.scrollTop = el.scrollHeight;
}

function showToast(message, type = 'info', timeout = 3500) {
  let box = document.getElementById('ac-toast-container');
  if (!box) {
    box = document.createElement('div');
    box.id = 'ac-toast-container';
    Object.assign(box.style, {
      position: 'fixed', right: '18px', bottom: '18px', zIndex: '200000',
      display: 'flex', flexDirection: 'column', gap: '8px', alignItems: 'flex-end',
    });
    document.body.appendChild(box);
  }
  const toast = document.createElement('div');
  toast.className = 'ac-toast ac-toast-' + type;
  toast.setAttribute('role', type === 'error' ? 'alert' : 'status');
  toast.textContent = String(message);
  const bg = type === 'error' ? '#ffdddd' : type === 'success' ? '#ddffdd' : '#e8f0ff';
  Object.assign(toast.style, {
    minWidth: '180px', maxWidth: '420px', padding: '8px 12px', borderRadius: '8px',
    color: '#0b0b0b', background: bg, boxShadow: '0 6px 18px rgba(0,0,0,0.25)',
    fontSize: '13px', lineHeight: '1.2', overflowWrap: 'anywhere',
    transition: 'opacity .25s, transform .25s',
  });
  box.appendChild(toast);
  setTimeout(() => {
    toast.style.opacity = '0';
    toast.style.transform = 'translateY(6px)';
    setTimeout(() => toast.remove(), 300);
  }, timeout);
}

function humanSize(bytes = 0) {
  let v = Number(bytes);
  if (!Number.isFinite(v)) v = 0;
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return v.toFixed(1) + ' ' + units[i];
}

function mkSafe(value) {
  return value === null || value === undefined ? '' : String(value);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readRoot() {
  try {
    return localStorage.getItem('ac_root') || '';
  } catch (e) {
    return '';
  }
}

function storeRoot(root) {
  try {
    localStorage.setItem('ac_root', root);
  } catch (e) { /* ignored */ }
}

function forgetRoot() {
  try {
    localStorage.removeItem('ac_root');
  } catch (e) { /* ignored */ }
}

async function readAnswer(res) {
  if (!res.ok) {
    let body = '';
    try {
      body = (await res.text()).replace(/\s+$/, '');
    } catch (e) { /* no body */ }
    throw new Error('API request failed: server returned ' + res.status + ' (' + res.statusText + '). ' +
                    (body ? 'Details: ' + body : ''));
  }
  const type = (res.headers.get('Content-Type') || '').toLowerCase();
  if (type.includes('application/json') || type.includes('text/json')) return res.json();
  if (res.status === 204) return '';
  return res.text();
}

// Request headers carry bytes, not text: a path with characters outside
// ASCII would reach the server mangled (or make fetch throw), so such a hint
// is left out and the server uses the root it has stored.
function headerSafe(value) {
  return /^[\x20-\x7e]*$/.test(value);
}

async function apiFetch(path, options) {
  const opts = Object.assign({}, options || {});
  const headers = new Headers(opts.headers || {});
  const root = readRoot();
  if (root && headerSafe(root)) headers.set('X-Assetto-Root', root);
  opts.headers = headers;
  return readAnswer(await fetch(path, opts));
}

async function apiFetchNoRoot(path, options) {
  const opts = Object.assign({}, options || {});
  const headers = new Headers(opts.headers || {});
  headers.delete('X-Assetto-Root');
  opts.headers = headers;
  if (!opts.cache) opts.cache = 'no-store';
  return readAnswer(await fetch(path, opts));
}

const TPLS = { settings_menu: '/templates/settings_menu.html' };
const tplCache = {};

async function loadTpl(name) {
  if (Object.prototype.hasOwnProperty.call(tplCache, name)) return tplCache[name];
  const res = await fetch(TPLS[name], { cache: 'no-store' });
  if (!res.ok) {
    throw new Error(`Error loading template '${name}': server responded ${res.status} (${res.statusText}).`);
  }
  const text = await res.text();
  tplCache[name] = text;
  return text;
}

// ---------------------------------------------------------------------------
// Live progress
// ---------------------------------------------------------------------------

let ws = null;
let currentPhase = null;
let resetTimer = null;
// Until then, events are not shown (see finishRun).
let quietUntil = 0;
// While this page's own download runs, analysis messages are stragglers of the
// analysis before it.
let downloading = false;

function initWebSocket() {
  try {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    ws = new WebSocket(scheme + '://' + location.host + '/ws');
    ws.onopen = () => _log(t('wsConnected'));
    ws.onclose = () => _log(t('wsDisconnected'));
    ws.onerror = (e) => console.error('WS-Error', e);
    ws.onmessage = (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        console.warn('WS: invalid JSON', ev.data);
        return;
      }
      handleProgressMessage(msg);
    };
  } catch (e) {
    console.error('WebSocket init failed', e);
  }
}

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0;
}

function handleProgressMessage(msg) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  if (Date.now() < quietUntil) return;
  if (downloading && msg.phase === 'analysis') return;
  const phase = typeof msg.phase === 'string' && msg.phase ? msg.phase : 'download';
  if (phase !== currentPhase) {
    currentPhase = phase;
    resetProgressBarImmediate();
  }
  applyProgress(msg);
  const done = num(msg.Done);
  const total = num(msg.Total);
  if (total > 0 && done >= total) {
    if (resetTimer) clearTimeout(resetTimer);
    resetTimer = setTimeout(() => {
      resetTimer = null;
      resetProgressBarImmediate();
      currentPhase = null;
    }, 1500);
  }
}

function applyProgress(msg) {
  const done = num(msg.Done);
  const total = num(msg.Total);
  const pct = total > 0 ? Math.round((done * 100) / total) : 0;
  const bar = document.getElementById('bar');
  if (bar) {
    if (total > 0) bar.max = total;
    bar.value = done;
  }
  const badge = document.getElementById('progressBadge');
  if (badge) badge.textContent = `${done} / ${total} (${pct}%)`;
  const status = document.getElementById('statusText');
  if (status) {
    if (msg.phase === 'analysis') {
      status.textContent = `Analysis: ${done}/${total} (${pct}%)`;
    } else {
      const speedStr = typeof msg.SpeedMBps === 'number' ? msg.SpeedMBps.toFixed(2) + ' MiB/s' : '';
      status.textContent = `Sync: ${done}/${total} (${pct}%) ${speedStr}`;
    }
  }
  const file = document.getElementById('statusFile');
  if (file) {
    file.textContent = mkSafe(msg.File);
    file.title = mkSafe(msg.File);
  }
  if (typeof msg.error === 'string' && msg.error) _log(t('errorPrefix') + ' ' + msg.error);
}

function resetProgressBarImmediate() {
  const bar = document.getElementById('bar');
  if (bar) {
    bar.value = 0;
    bar.max = 1;
  }
  const badge = document.getElementById('progressBadge');
  if (badge) badge.textContent = '0 / 0 (0%)';
  const status = document.getElementById('statusText');
  if (status) status.textContent = 'Ready';
  const file = document.getElementById('statusFile');
  if (file) {
    file.textContent = '';
    file.title = '';
  }
}

// ---------------------------------------------------------------------------
// Main page: configuration check, series, analyse and synchronise
// ---------------------------------------------------------------------------

async function ensureConfigured() {
  let answer = null;
  try {
    answer = await apiFetchNoRoot('/api/setup/current');
  } catch (e) {
    _log(t('setupCurrentFailedPrefix') + ' ' + e.message);
  }
  if (answer && answer.ok === true && typeof answer.root === 'string' && answer.root.trim()) {
    storeRoot(answer.root);
    if (settingsOverlay) refreshSelectedPathAndCheck().catch(() => {});
    _log(t('configFound'));
    return true;
  }
  _log(t('noPathOpeningSettings'));
  await showSettingsMenu();
  return false;
}

const seriesCollator = new Intl.Collator('en', { numeric: true });

// Names from a series list in any of its shapes; [] when there are none.
function seriesNamesFrom(data) {
  if (typeof data === 'string') {
    let parsed;
    try {
      parsed = JSON.parse(data);
    } catch (e) {
      return data.split(',').map((s) => s.trim()).filter(Boolean);
    }
    return Array.isArray(parsed) ? seriesNamesFrom(parsed) : [];
  }
  if (!Array.isArray(data)) return [];
  if (data.every((x) => typeof x === 'string')) return data.slice();
  const names = [];
  for (const item of data) {
    if (typeof item === 'string') names.push(item);
    else if (item && typeof item === 'object') {
      for (const k of ['folder', 'id', 'name']) if (typeof item[k] === 'string') names.push(item[k]);
    }
  }
  return [...new Set(names)].filter(Boolean);
}

async function loadSeries() {
  const status = document.getElementById('statusText');
  const select = document.getElementById('series');
  status.textContent = 'Loading series …';
  try {
    const names = seriesNamesFrom(await apiFetch('/api/list_projects'));
    if (!names.length) throw new Error('No series found');
    names.sort(seriesCollator.compare);
    select.textContent = '';
    for (const n of names) {
      const opt = document.createElement('option');
      opt.value = n;
      opt.textContent = n;
      select.appendChild(opt);
    }
    select.selectedIndex = 0;
    const first = names.slice(0, 5).join(', ');
    const short = names.length <= 5 ? first : `${first} and ${names.length - 5} more`;
    status.textContent = `${names.length} series loaded — ${short}`;
    status.title = names.join(', ');
    _log(`${t('seriesLoadedPrefix')} ${names.length} — ${first}${names.length > 5 ? ' …' : ''}`);
  } catch (e) {
    status.textContent = 'Error: ' + e.message;
    select.textContent = '';
  }
}

function field(obj, name, alt) {
  if (obj && obj[name] !== undefined && obj[name] !== null) return obj[name];
  if (obj && obj[alt] !== undefined && obj[alt] !== null) return obj[alt];
  return undefined;
}

function renderSummary(result, files) {
  const missing = field(result, 'missing_files', 'MissingFiles');
  const mismatch = field(result, 'hash_mismatches', 'HashMismatches');
  let bytes = field(result, 'total_bytes_needed', 'TotalBytesNeed');
  if (bytes === undefined) bytes = files.reduce((sum, f) => sum + (f && typeof f.size === 'number' ? f.size : 0), 0);
  document.getElementById('missing').textContent = mkSafe(missing === undefined ? files.length : missing);
  document.getElementById('mismatch').textContent = mkSafe(mismatch === undefined ? 0 : mismatch);
  document.getElementById('volume').textContent = humanSize(bytes);
}

// An answer can overtake the last progress messages of its run, which come
// over the WebSocket; shown after it they would replace the final state with
// an older one. So the finished run is shown whole and stragglers are let go
// until the display is cleared.
function finishRun(total) {
  if (resetTimer) clearTimeout(resetTimer);
  resetTimer = null;
  const bar = document.getElementById('bar');
  if (bar && total > 0) {
    bar.max = total;
    bar.value = total;
  }
  document.getElementById('progressBadge').textContent = `${total} / ${total} (100%)`;
  document.getElementById('statusText').textContent = 'Synchronization complete';
  document.getElementById('statusFile').textContent = '';
  _log(t('syncComplete'));
  clearProgressAfter(1200);
}

// Keeps what the display shows for ms, letting late messages of the run go,
// then clears it.
function clearProgressAfter(ms) {
  quietUntil = Date.now() + ms;
  setTimeout(() => {
    quietUntil = 0;
    currentPhase = null;
    resetProgressBarImmediate();
  }, ms);
}

async function analyseAndMaybeSync() {
  const series = document.getElementById('series').value;
  if (!series) return;
  const status = document.getElementById('statusText');
  const file = document.getElementById('statusFile');
  try {
    resetProgressBarImmediate();
    file.textContent = '';
    status.textContent = 'Analysis running …';
    let result = await apiFetch('/api/analyse/' + encodeURIComponent(series), { method: 'POST' });
    if (typeof result === 'string') result = JSON.parse(result);
    const list = field(result, 'files_to_update', 'FilesToUpdate');
    const files = Array.isArray(list) ? list : [];
    renderSummary(result, files);
    // From here on, analysis messages still on their way are stale.
    if (!files.length) {
      status.textContent = 'All present — no synchronization needed.';
      _log(t('analysisUpToDate'));
      clearProgressAfter(800);
      return;
    }
    // The analysis's last messages travel apart from its answer and may
    // still arrive: they are shown for a moment, then the download starts.
    await sleep(250);
    downloading = true;
    resetProgressBarImmediate();
    status.textContent = 'Starting synchronization …';
    await apiFetch('/api/download/' + encodeURIComponent(series) + '?parallel=8', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(files),
    });
    downloading = false;
    finishRun(files.length);
  } catch (e) {
    downloading = false;
    status.textContent = 'Error: ' + e.message;
    _log(t('errorPrefix') + ' ' + e.message);
    showToast('Error: ' + e.message, 'error');
    setTimeout(resetProgressBarImmediate, 1200);
  }
}

function bindControls() {
  document.getElementById('openSettingsBtn').addEventListener('click', () => { showSettingsMenu(); });
  document.getElementById('refresh').addEventListener('click', async () => {
    if (!(await ensureConfigured())) {
      _log(t('setupNotCompleted'));
      return;
    }
    await loadSeries();
  });
  // Runs started here never overlap: Synchronize stays disabled from the
  // click until the run has ended. Runs from other pages or the scheduler are
  // kept apart by the server, which never lets two downloads write one file.
  const sync = document.getElementById('analyse');
  sync.addEventListener('click', async () => {
    if (sync.disabled) return;
    sync.disabled = true;
    try {
      if (!(await ensureConfigured())) {
        _log(t('setupNotCompleted'));
        return;
      }
      await analyseAndMaybeSync();
    } finally {
      sync.disabled = false;
    }
  });
  document.addEventListener('click', onFlagClick);
  updateLangButtons();
}

// ---------------------------------------------------------------------------
// Settings panel
// ---------------------------------------------------------------------------

let settingsOverlay = null;
let settingsOpening = null;
let nativePickInFlight = false;
let closeSettings = () => {};

function focusFirst(root, selector) {
  const el = root && root.querySelector(selector);
  if (el) el.focus();
}

function showSettingsMenu() {
  if (settingsOpening) return settingsOpening;
  if (settingsOverlay) {
    focusFirst(settingsOverlay, 'button, [tabindex], input');
    return Promise.resolve();
  }
  settingsOpening = buildSettingsPanel()
    .catch((e) => {
      console.error('showSettingsMenu error', e);
      showToast('Could not load settings: ' + e.message, 'error');
    })
    .finally(() => {
      settingsOpening = null;
    });
  return settingsOpening;
}

async function buildSettingsPanel() {
  const markup = await loadTpl('settings_menu');
  const tpl = document.createElement('template');
  tpl.innerHTML = markup.trim();
  const modal = tpl.content.querySelector('.modal');
  if (!modal) throw new Error('settings_menu.html does not contain a .modal element');
  const dialog = modal.querySelector('.modal-dialog');

  const overlay = document.createElement('div');
  overlay.className = 'ac-settings-overlay';
  Object.assign(overlay.style, {
    position: 'fixed', inset: '0', display: 'flex', alignItems: 'center', justifyContent: 'center',
    background: 'rgba(0,0,0,0.45)', zIndex: '99999', padding: '20px', boxSizing: 'border-box',
  });
  const panel = document.createElement('div');
  panel.className = 'ac-settings-panel';
  panel.tabIndex = -1;
  Object.assign(panel.style, {
    width: '100%', maxWidth: '1200px', maxHeight: '92vh', overflow: 'auto', outline: 'none',
  });
  if (dialog) panel.appendChild(document.importNode(dialog, true));
  overlay.appendChild(panel);
  document.body.appendChild(overlay);
  settingsOverlay = overlay;

  try {
    initLangFlags();
    updateLangButtons();
  } catch (e) { /* flags are optional */ }

  setTimeout(() => focusFirst(overlay, 'button, [tabindex], input, select, textarea'), 30);

  const onKey = (ev) => {
    if (ev.key === 'Escape') closeSettings();
  };
  closeSettings = () => {
    document.removeEventListener('keydown', onKey);
    overlay.remove();
    if (settingsOverlay === overlay) settingsOverlay = null;
    closeSettings = () => {};
  };
  document.addEventListener('keydown', onKey);
  // The dialog lets clicks beside its content through; those count as the backdrop.
  overlay.addEventListener('click', (ev) => {
    if (ev.target === overlay || ev.target === panel) closeSettings();
  });
  const doneBtn = overlay.querySelector('#settings-close-bottom');
  if (doneBtn) doneBtn.addEventListener('click', () => closeSettings());

  const pickBtn = overlay.querySelector('#pickExeNativeBtn');
  if (pickBtn) pickBtn.addEventListener('click', () => pickInstallation(pickBtn));
  const resetBtn = overlay.querySelector('#clearSettings');
  if (resetBtn) resetBtn.addEventListener('click', () => askReset(overlay, resetBtn));

  updateSelectedIndicatorInSettings();
  applyI18n(overlay);

  try {
    const cur = await apiFetchNoRoot('/api/setup/current');
    const cfg = overlay.querySelector('#configPathText');
    if (cfg && typeof cur.cfg_path === 'string') {
      cfg.textContent = cur.cfg_path + (cur.cfg_exists === false ? ' (' + t('willBeCreatedOnSave') + ')' : '');
    }
    showSelection(overlay, cur);
  } catch (e) { /* keeps "(loading …)" */ }

  await renderAutostartUI(overlay);
  await renderAutoSyncUI(overlay);
}

function showSelection(root, cur) {
  const el = root && root.querySelector('#selectedExeNameSettings');
  if (!el) return;
  if (cur && typeof cur.root === 'string' && cur.root.trim()) {
    el.textContent = cur.root + (cur.exe_present === true ? ' ✅' : '');
    el.classList.remove('muted');
  } else {
    el.textContent = t('noSelection');
    el.classList.add('muted');
  }
}

function updateSelectedIndicatorInSettings() {
  const el = settingsOverlay && settingsOverlay.querySelector('#selectedExeNameSettings');
  if (!el) return;
  const root = readRoot();
  if (root) {
    el.textContent = root;
    el.classList.remove('muted');
  } else {
    el.textContent = t('noSelection');
    el.classList.add('muted');
  }
}

async function refreshSelectedPathAndCheck() {
  try {
    const cur = await apiFetchNoRoot('/api/setup/current');
    showSelection(settingsOverlay, cur);
  } catch (e) { /* ignored */ }
}

async function pickInstallation(btn) {
  if (nativePickInFlight) {
    showToast('Dialog already running…', 'info');
    return;
  }
  nativePickInFlight = true;
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = 'Opening native dialog…';
  try {
    const res = await fetch('/api/setup/browse', { method: 'POST' });
    if (res.status === 409) {
      showToast(t('dialogOpenedServer'), 'info');
      return;
    }
    if (!res.ok) {
      let body = '';
      try {
        body = (await res.text()).replace(/\s+$/, '');
      } catch (e) { /* no body */ }
      showToast(`${t('selectionErrorPrefix')} ${res.status} (${res.statusText}). ${body ? 'Details: ' + body : ''}`, 'error');
      return;
    }
    const ans = await res.json();
    if (ans && ans.ok === true && typeof ans.root === 'string' && ans.root) {
      storeRoot(ans.root);
      updateSelectedIndicatorInSettings();
      refreshSelectedPathAndCheck().catch(() => {});
      if (ans.saved === false) {
        // The game was found but the choice did not reach config.json.
        showToast(mkSafe(ans.message) || 'Config speichern fehlgeschlagen', 'error', 6000);
      } else {
        showToast(t('pathAcceptedPrefix') + ' ' + ans.root, 'success');
        _log(t('nativeSelectionSaved'));
      }
      await ensureConfigured().catch(() => {});
      await loadSeries().catch(() => {});
      closeSettings();
      await showSettingsMenu();
      return;
    }
    showToast(mkSafe(ans && (ans.message || ans.error)) || 'No path returned (cancelled?)', 'info');
  } catch (e) {
    console.error('Native pick error', e);
    showToast('Native file selection failed. An unexpected error occurred: ' + e.message +
              '. Please try again or contact support.', 'error');
  } finally {
    nativePickInFlight = false;
    btn.disabled = false;
    btn.textContent = label;
  }
}

function askReset(root, resetBtn) {
  if (root.querySelector('.ac-clear-confirm-card')) return;
  const body = resetBtn.closest('.card-body') || root;
  const row = document.createElement('div');
  row.className = 'ac-clear-confirm-row';
  Object.assign(row.style, { width: '100%', display: 'flex', justifyContent: 'center' });
  const card = document.createElement('div');
  card.className = 'ac-clear-confirm-card';
  Object.assign(card.style, {
    marginTop: '12px', padding: '12px', borderRadius: '8px', background: '#2b3b45',
    border: '1px solid rgba(255,255,255,0.06)', color: '#eaeef2', display: 'flex', gap: '12px',
    alignItems: 'center', boxShadow: '0 6px 18px rgba(0,0,0,0.35)',
  });
  const question = document.createElement('div');
  Object.assign(question.style, { flex: '1 1 auto', fontSize: '13px', lineHeight: '1.2' });
  question.innerHTML = t('resetConfirmHtml');
  const buttons = document.createElement('div');
  Object.assign(buttons.style, { display: 'flex', gap: '8px', flex: '0 0 auto' });
  const yes = document.createElement('button');
  yes.type = 'button';
  yes.className = 'btn btn-danger btn-sm';
  yes.textContent = t('yesReset');
  const no = document.createElement('button');
  no.type = 'button';
  no.className = 'btn btn-secondary btn-sm';
  no.textContent = t('cancel');
  for (const b of [yes, no]) Object.assign(b.style, { padding: '6px 10px', cursor: 'pointer' });
  buttons.append(yes, no);
  card.append(question, buttons);
  row.appendChild(card);
  body.appendChild(row);

  no.addEventListener('click', () => {
    row.remove();
    showToast(t('resetCancelled'), 'info');
  });
  yes.addEventListener('click', async () => {
    yes.disabled = true;
    no.disabled = true;
    try {
      const ans = await apiFetchNoRoot('/api/setup/reset', { method: 'POST' });
      // The server answers 200 also when it could not save the cleared settings.
      if (ans && typeof ans === 'object' && ans.ok === false) throw new Error(mkSafe(ans.message));
      _log(t('resetResponsePrefix') + ' ' + (typeof ans === 'string' ? ans : JSON.stringify(ans)));
      forgetRoot();
      updateSelectedIndicatorInSettings();
      refreshSelectedPathAndCheck().catch(() => {});
      document.getElementById('series').textContent = '';
      showToast(t('resetSuccess'), 'success');
      row.remove();
      if (!(await ensureConfigured())) _log(t('setupNotCompletedAfterReset'));
    } catch (e) {
      console.error('reset failed', e);
      showToast(t('resetFailed') + ' ' + e.message + '. Please try again or contact support.', 'error');
      yes.disabled = false;
      no.disabled = false;
    }
  });
}

async function renderAutostartUI(root) {
  const box = root && root.querySelector('#autostart-enabled');
  if (!box) return;
  let saving = false;
  // By the time "click" reaches a listener the box has already flipped.
  box.addEventListener('click', () => {
    box.dataset.prev = box.checked ? 'false' : 'true';
  }, true);
  box.addEventListener('change', async () => {
    if (saving) return;
    saving = true;
    box.disabled = true;
    try {
      await apiFetchNoRoot('/api/autostart', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ enabled: box.checked }),
      });
      showToast(t('autostartSaved'), 'success');
    } catch (e) {
      box.checked = box.dataset.prev === 'true';
      showToast(t('autostartFailedPrefix') + ' ' + e.message, 'error');
    } finally {
      box.disabled = false;
      saving = false;
    }
  });
  try {
    const ans = await apiFetchNoRoot('/api/autostart');
    box.checked = !!(ans && ans.enabled === true);
  } catch (e) {
    box.checked = false;
  }
}

function namesList(value) {
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch (e) {
      value = value.split(/[\r\n,]+/).map((s) => s.trim()).filter(Boolean);
    }
  }
  return Array.isArray(value) ? value.filter((x) => typeof x === 'string') : [];
}

async function renderAutoSyncUI(root) {
  const sw = root.querySelector('#autosync-enabled');
  const list = root.querySelector('#autosync-series-list');
  const empty = root.querySelector('#autosync-series-empty');
  const refreshBtn = root.querySelector('#autosync-refresh-btn');
  const body = sw && sw.closest('.card') && sw.closest('.card').querySelector('.card-body');
  const desc = body && body.querySelector('div');
  if (desc) desc.textContent = t('autosyncEnabledDesc');
  if (!sw || !list || !refreshBtn) {
    console.error('renderAutoSyncUI: required elements not found');
    return;
  }
  let saveInFlight = false;

  const setEnabled = (on) => {
    list.querySelectorAll('.autosync-series-cb').forEach((cb) => { cb.disabled = !on; });
    sw.disabled = !on;
    refreshBtn.disabled = !on;
  };

  const save = async () => {
    if (saveInFlight) return;
    saveInFlight = true;
    setEnabled(false);
    const series = [...list.querySelectorAll('.autosync-series-cb')].filter((cb) => cb.checked).map((cb) => cb.dataset.series);
    try {
      await apiFetchNoRoot('/api/autosync', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ enabled: sw.checked, series }),
      });
      showToast('AutoSync settings saved successfully.', 'success');
    } catch (e) {
      showToast('Save failed: ' + e.message, 'error');
    } finally {
      setEnabled(true);
      saveInFlight = false;
    }
  };

  const draw = (offered, selected) => {
    list.textContent = '';
    if (!offered.length) {
      if (empty) empty.style.display = '';
      return;
    }
    if (empty) empty.style.display = 'none';
    for (const name of offered.slice().sort(seriesCollator.compare)) {
      const chip = document.createElement('label');
      chip.className = 'badge badge-light';
      Object.assign(chip.style, {
        display: 'inline-flex', alignItems: 'center', gap: '8px', padding: '6px 8px', borderRadius: '8px',
        background: 'rgba(255,255,255,0.02)', border: '1px solid rgba(255,255,255,0.03)', fontSize: '13px',
        margin: '4px', cursor: 'pointer', color: '#eaeef2', fontWeight: '400',
      });
      const cb = document.createElement('input');
      cb.type = 'checkbox';
      cb.className = 'autosync-series-cb';
      cb.dataset.series = name;
      cb.id = 'as_' + name.replace(/[^A-Za-z0-9_]+/g, '_');
      cb.checked = selected.includes(name);
      cb.style.margin = '0';
      // The chip is the checkbox's label, so a click anywhere on it flips the box once.
      cb.addEventListener('change', save);
      const text = document.createElement('span');
      text.textContent = name;
      text.style.userSelect = 'none';
      chip.append(cb, text);
      list.appendChild(chip);
    }
  };

  const load = async () => {
    try {
      const ans = await apiFetchNoRoot('/api/autosync');
      sw.checked = !!(ans && ans.enabled === true);
      const selected = ans && Array.isArray(ans.series) ? ans.series : [];
      let offered = ans && Array.isArray(ans.available) && ans.available.length ? ans.available : null;
      if (!offered) {
        try {
          offered = await apiFetchNoRoot('/api/list_projects');
        } catch (e) {
          try {
            offered = await apiFetch('/api/list_projects');
          } catch (e2) {
            offered = null;
          }
        }
      }
      draw(namesList(offered), selected);
    } catch (e) {
      console.error('loading auto-sync settings failed', e);
      draw([], []);
      showToast('Error loading AutoSync settings.', 'error');
    }
  };

  sw.addEventListener('change', save);
  refreshBtn.addEventListener('click', async () => {
    refreshBtn.disabled = true;
    await load();
    showToast('List refreshed.', 'success');
    refreshBtn.disabled = false;
  });
  await load();
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

async function boot() {
  // The stored choice applies at once; it is told to the server only after
  // the server's own choice has been read, so that read sees what the server
  // had and not what this page just sent.
  const stored = rememberLang(getLang());
  try {
    initLangFlags();
  } catch (e) { /* flags are optional */ }
  initWebSocket();
  bindControls();
  applyI18n(document);
  updateLangButtons();
  try {
    const ans = await apiFetchNoRoot('/api/language');
    const server = normalizeLang((ans && ans.language) || 'en');
    if (server !== stored) {
      setLang(server);
      location.reload();
      return;
    }
    announceLang(stored);
  } catch (e) {
    announceLang(stored);
  }
  if (await ensureConfigured()) await loadSeries();
  else _log(t('setupNotCompletedLimited'));
}

boot();
