// The catalog of labels the keyboard knows: a key whose screen has no uploaded icon and whose label is in this
// table shows the built-in icon of its row (big and alone, or small with the row's caption); a profile whose name
// is in it ("@" rows) gets that icon on its profile screen. "PROFILE/LABEL" rows apply inside one profile only;
// "#" rows are the games' screens.

// [label, built-in icon number, caption shown under the small icon]
export const LabelIconCatalog = Object.freeze([
  ['COPY', 0, 'Copiar'], // copy
  ['PAST', 1, 'Pegar'], // paste
  ['PASTESP', 1, 'Pegado esp.'], // paste
  ['CUT', 2, 'Cortar'], // cut
  ['UNDO', 3, 'Deshacer'], // undo
  ['REDO', 4, 'Rehacer'], // redo
  ['ALL', 5, 'Selec. todo'], // select_all
  ['SAVE', 6, 'Guardar'], // save
  ['FIND', 7, 'Buscar'], // find
  ['SEARCH', 7, 'Buscar'], // find
  ['CLSE', 8, 'Cerrar'], // close
  ['CLOSEW', 8, 'Cerrar ventana'], // close
  ['CLOSEDC', 8, 'Cerrar doc.'], // close
  ['SNAP', 9, 'Captura'], // screenshot
  ['SHOTFUL', 9, 'Captura total'], // screenshot
  ['EXCL', 10, 'Excel'], // table
  ['@EXCEL', 10, 'Excel'], // table
  ['@T-EXCEL', 10, 'Prueba Excel'], // table
  ['WORD', 11, 'Word'], // document
  ['@WORD', 11, 'Word'], // document
  ['@T-WORD', 11, 'Prueba Word'], // document
  ['BROW', 12, 'Navegador'], // globe
  ['@WEB', 12, 'Navegador'], // globe
  ['@T-WEB', 12, 'Prueba Web'], // globe
  ['CALC', 13, 'Calculadora'], // calculator
  ['TASK', 14, 'Adm. tareas'], // activity
  ['LOCK', 15, 'Bloquear'], // lock
  ['PLAY', 16, 'Play/Pausa'], // play_pause
  ['RUN', 17, 'Ejecutar'], // play
  ['FROMCUR', 17, 'Desde actual'], // play
  ['STOP', 18, 'Detener'], // stop
  ['DBGSTOP', 18, 'Parar depur.'], // stop
  ['NEXT', 19, 'Siguiente'], // next
  ['YTNEXT', 19, 'Siguiente'], // next
  ['PREV', 20, 'Anterior'], // prev
  ['YTPREV', 20, 'Anterior'], // prev
  ['BRSH', 21, 'Pincel'], // brush
  ['@PHTS', 21, 'Photoshop'], // brush
  ['@PSHOP', 21, 'Photoshop'], // brush
  ['@T-PSHOP', 21, 'Prueba PS'], // brush
  ['ERAS', 22, 'Borrador'], // eraser
  ['ERASINK', 22, 'Borrar tinta'], // eraser
  ['PENC', 23, 'Lápiz'], // pencil
  ['EDITCEL', 23, 'Editar celda'], // pencil
  ['PPOINT/PEN', 23, 'Lápiz'], // pencil
  ['LASS', 24, 'Lazo'], // lasso
  ['CROP', 25, 'Recortar'], // crop
  ['MOVE', 26, 'Mover'], // move
  ['NEWL', 27, 'Nueva capa'], // layer_new
  ['DUPL', 28, 'Duplicar'], // duplicate
  ['ZOOM', 29, 'Zoom'], // zoom
  ['ZOOMRST', 29, 'Zoom normal'], // zoom
  ['HAND', 30, 'Mano'], // hand
  ['TEXT', 31, 'Texto'], // text
  ['GRAD', 32, 'Degradado'], // gradient
  ['PEN', 33, 'Pluma'], // pen
  ['SHAP', 34, 'Formas'], // shapes
  ['EYE', 35, 'Cuentagotas'], // eyedropper
  ['PHTS/SELC', 36, 'Marco'], // marquee
  ['MARQ', 36, 'Marco'], // marquee
  ['SELC', 37, 'Selección'], // select
  ['SLIC', 38, 'Sector'], // slice
  ['PATH', 39, 'Trazado'], // path_select
  ['PREM/SELC', 40, 'Selección'], // pointer
  ['PREMIER/SELC', 40, 'Selección'], // pointer
  ['WIRE', 41, 'Cable'], // wire
  ['PORT', 42, 'Puerto'], // port
  ['PAD', 43, 'Pad'], // pad
  ['VIA', 44, 'Vía'], // via
  ['TRAC', 45, 'Pista'], // track
  ['ROUTE', 45, 'Enrutar'], // track
  ['FIT', 46, 'Ajustar'], // fit
  ['3D', 47, 'Vista 3D'], // cube
  ['@FUSION', 47, 'Fusion 360'], // cube
  ['@T-FUSIO', 47, 'Prueba Fusion'], // cube
  ['SCH', 48, 'Esquema'], // schematic
  ['@KICAD', 48, 'KiCad'], // schematic
  ['@T-KICAD', 48, 'Prueba KiCad'], // schematic
  ['RES', 48, 'Resistencia'], // schematic
  ['PCB', 49, 'Placa PCB'], // pcb
  ['@ALTIUM', 49, 'Altium'], // pcb
  ['@T-ALTIU', 49, 'Prueba Altium'], // pcb
  ['LIB', 50, 'Biblioteca'], // library
  ['COMP', 51, 'Componente'], // chip
  ['@ALTM', 51, 'Altium'], // chip
  ['GRID', 52, 'Rejilla'], // grid
  ['MEAS', 53, 'Medir'], // ruler
  ['RULE', 54, 'Reglas'], // checklist
  ['BOM', 54, 'Materiales'], // checklist
  ['ERC', 55, 'Revisar ERC'], // bolt
  ['DRC', 56, 'Revisar DRC'], // check_box
  ['GEN', 57, 'Generar'], // gear
  ['SETTING', 57, 'Ajustes'], // gear
  ['PREM/CUT', 58, 'Cuchilla'], // razor
  ['PREMIER/CUT', 58, 'Cuchilla'], // razor
  ['MARK', 59, 'Marcador'], // marker
  ['LINK', 60, 'Enlazar'], // link
  ['HLINK', 60, 'Hipervínculo'], // link
  ['RIPL', 61, 'Borrar hueco'], // ripple
  ['EXPO', 62, 'Exportar'], // export
  ['EXPORT', 62, 'Exportar'], // export
  ['NEST', 63, 'Anidar'], // nest
  ['SLIP', 64, 'Desplazar'], // slip
  ['SLID', 65, 'Deslizar'], // slide
  ['TRIM', 66, 'Recortar'], // trim
  ['RATE', 67, 'Velocidad'], // rate
  ['ROLL', 68, 'Rodar corte'], // roll
  ['SPED', 69, 'Duración'], // speed
  ['@OFIM', 70, 'Oficina'], // briefcase
  ['@PREM', 71, 'Premiere'], // film
  ['@PREMIER', 71, 'Premiere'], // film
  ['@T-PREMI', 71, 'Prueba Pr'], // film
  ['COMPUTE', 76, 'Calcular'], // reset
  ['DBGRST', 76, 'Reiniciar dep.'], // reset
  ['RELOAD', 76, 'Recargar'], // reset
  ['HRELOAD', 76, 'Recarga total'], // reset
  ['RECALC', 76, 'Recalcular'], // reset
  ['#OTRA', 76, 'Otra vez'], // reset
  ['ENDSHOW', 79, 'Terminar'], // exit
  ['#SALIR', 79, 'Salir'], // exit
  ['DELETE', 84, 'Eliminar'], // trash
  ['@LTSPICE', 90, 'LTspice'], // sine
  ['@T-LTSPI', 90, 'Prueba LTspice'], // sine
  ['@VSCODE', 91, 'VS Code'], // code
  ['@T-VSCOD', 91, 'Prueba Code'], // code
  ['DEVTOOL', 91, 'Herr. desarr.'], // code
  ['@WINDOWS', 92, 'Windows'], // windows
  ['@T-WINDO', 92, 'Prueba Win'], // windows
  ['@PPOINT', 93, 'PowerPoint'], // slides
  ['@T-PPOIN', 93, 'Prueba PPT'], // slides
  ['ALIGNL', 94, 'Alinear izq.'], // align_l
  ['ALIGNC', 95, 'Centrar'], // align_c
  ['ALIGNR', 96, 'Alinear der.'], // align_r
  ['JUSTIFY', 97, 'Justificar'], // align_j
  ['BOLD', 98, 'Negrita'], // bold
  ['ITALIC', 99, 'Cursiva'], // italic
  ['UNDERLN', 100, 'Subrayado'], // underline
  ['HEAD1', 101, 'Título 1'], // h1
  ['HEAD2', 102, 'Título 2'], // h2
  ['HEAD3', 103, 'Título 3'], // h3
  ['AUTOSUM', 104, 'Autosuma'], // sigma
  ['ABSREF', 105, 'Ref. absoluta'], // dollar
  ['CLRFMT', 106, 'Borrar formato'], // clear_format
  ['COPYFMT', 107, 'Copiar formato'], // format_painter
  ['PASTFMT', 107, 'Pegar formato'], // format_painter
  ['FMTCELL', 108, 'Formato celda'], // format_cells
  ['FILLDN', 109, 'Rellenar abajo'], // fill_down
  ['FILLRT', 110, 'Rellenar der.'], // fill_right
  ['SELROW', 111, 'Selec. fila'], // row_select
  ['SELCOL', 112, 'Selec. columna'], // col_select
  ['INSROW', 113, 'Insertar fila'], // row_plus
  ['DELROW', 114, 'Borrar fila'], // row_minus
  ['NEWSHT', 115, 'Nueva hoja'], // sheet_new
  ['CHART', 116, 'Gráfico'], // chart
  ['FILTER', 117, 'Filtro'], // filter
  ['NOTE', 118, 'Nota'], // note
  ['CELLNL', 119, 'Salto línea'], // return
  ['PGBREAK', 120, 'Salto página'], // page_break
  ['SPELL', 121, 'Ortografía'], // spell
  ['THESAUR', 122, 'Sinónimos'], // book
  ['NEWFILE', 123, 'Nuevo archivo'], // doc_new
  ['NEWDOC', 123, 'Nuevo doc.'], // doc_new
  ['OPENFLD', 124, 'Abrir carpeta'], // folder
  ['FILES', 124, 'Archivos'], // folder
  ['OPEN', 124, 'Abrir'], // folder
  ['GROUP', 124, 'Agrupar'], // folder
  ['EXPLR', 125, 'Explorador'], // files
  ['PRINT', 126, 'Imprimir'], // printer
  ['GOTO', 127, 'Ir a'], // goto
  ['TOEND', 128, 'Ir al final'], // to_end
  ['TOSTART', 129, 'Ir al inicio'], // to_start
  ['NEWSLD', 130, 'Nueva diapo.'], // slide_new
  ['FROMBEG', 131, 'Desde inicio'], // play_start
  ['PRESVW', 132, 'Moderador'], // presenter
  ['BLACK', 133, 'Pantalla negra'], // screen_black
  ['LASER', 134, 'Puntero láser'], // laser
  ['VISIBLE', 135, 'Visible'], // eye
  ['MDPREV', 135, 'Vista previa'], // eye
  ['HIDEROW', 136, 'Ocultar fila'], // eye_off
  ['BOOKMRK', 137, 'Favorito'], // star
  ['HISTORY', 138, 'Historial'], // clock
  ['URL', 139, 'Dirección'], // url
  ['WINNEW', 140, 'Nueva ventana'], // window_new
  ['PRIVATE', 141, 'Privado'], // incognito
  ['DOWNLD', 142, 'Descargas'], // download
  ['FULLSCR', 143, 'Pant. completa'], // fullscreen
  ['SCRMODE', 143, 'Modo pantalla'], // fullscreen
  ['YTBACK', 144, '-10 s'], // back10
  ['YTFWD', 145, '+10 s'], // fwd10
  ['CAPTION', 146, 'Subtítulos'], // cc
  ['YTSTART', 147, 'Al inicio'], // restart
  ['THEATER', 148, 'Modo cine'], // theater
  ['MINIPL', 149, 'Mini reprod.'], // mini_player
  ['ZOOM100', 150, '100 %'], // zoom100
  ['NETLBL', 151, 'Etiq. red'], // label_net
  ['GLOBLBL', 152, 'Etiq. global'], // label_global
  ['HIERLBL', 153, 'Etiq. jerárq.'], // label_hier
  ['POWER', 154, 'Alimentación'], // power_sym
  ['GND', 155, 'Tierra'], // ground
  ['BUS', 156, 'Bus'], // bus
  ['JUNCT', 157, 'Unión'], // junction
  ['NOCONN', 158, 'Sin conexión'], // no_connect
  ['NOERC', 158, 'Sin ERC'], // no_connect
  ['ANNOT', 159, 'Anotar'], // annotate
  ['COMPILE', 160, 'Compilar'], // hammer
  ['BUILD', 160, 'Construir'], // hammer
  ['SIMILAR', 161, 'Similares'], // find_similar
  ['PROPS', 162, 'Propiedades'], // sliders
  ['QUICK', 162, 'Ajuste rápido'], // sliders
  ['XSEL', 163, 'Selec. cruzada'], // cross_select
  ['MIRRORX', 164, 'Espejo X'], // mirror_h
  ['MIRROR', 164, 'Espejo'], // mirror_h
  ['MIRRORY', 165, 'Espejo Y'], // mirror_v
  ['CLEAR', 166, 'Quitar resalte'], // clear_hl
  ['TOPCB', 167, 'A la placa'], // to_pcb
  ['TOSCH', 168, 'Al esquema'], // to_sch
  ['DIFFPR', 169, 'Par difer.'], // diff_pair
  ['LAYERS', 170, 'Capas'], // layers
  ['ONELAY', 171, 'Una capa'], // layer_one
  ['LAYPREV', 172, 'Capa anterior'], // layer_up
  ['LAYNEXT', 173, 'Capa siguiente'], // layer_down
  ['ROTATE', 174, 'Girar'], // rotate
  ['ROTVIEW', 174, 'Girar vista'], // rotate
  ['POLYGON', 175, 'Polígono'], // polygon
  ['FILL', 176, 'Rellenar'], // bucket
  ['REPOUR', 176, 'Rellenar todo'], // bucket
  ['FILLZN', 176, 'Rellenar zonas'], // bucket
  ['FILLDLG', 176, 'Opc. relleno'], // bucket
  ['UNFILL', 177, 'Vaciar zonas'], // bucket_off
  ['RTMODE', 178, 'Modo ruteo'], // route_mode
  ['WIDTH', 179, 'Ancho pista'], // track_width
  ['VIASIZE', 180, 'Tamaño vía'], // via_size
  ['FLIPSD', 181, 'Voltear cara'], // flip
  ['FLIPBRD', 181, 'Voltear placa'], // flip
  ['TUNING', 182, 'Ajuste long.'], // tuning
  ['VIEW2D', 183, 'Vista 2D'], // view2d
  ['UNITS', 184, 'Unidades'], // units
  ['TEARDRP', 185, 'Lágrimas'], // teardrop
  ['SMRTPDF', 186, 'PDF'], // pdf
  ['DOCPREV', 187, 'Doc. anterior'], // tab_prev
  ['TABPREV', 187, 'Pestaña ant.'], // tab_prev
  ['SHEETPV', 187, 'Hoja anterior'], // tab_prev
  ['DOCNEXT', 188, 'Doc. siguiente'], // tab_next
  ['TABNEXT', 188, 'Pestaña sig.'], // tab_next
  ['SHEETNX', 188, 'Hoja siguiente'], // tab_next
  ['FOOTPR', 189, 'Huella'], // footprint
  ['DRAG', 190, 'Arrastrar'], // drag
  ['SELCONN', 191, 'Selec. conex.'], // sel_conn
  ['CONTRST', 192, 'Alto contraste'], // contrast
  ['DESAT', 192, 'Desaturar'], // contrast
  ['BW', 192, 'Blanco y negro'], // contrast
  ['REPEAT', 193, 'Repetir'], // repeat
  ['CAP', 194, 'Condensador'], // capacitor
  ['IND', 195, 'Bobina'], // inductor
  ['DIODE', 196, 'Diodo'], // diode
  ['SPICE', 197, 'Simular'], // spice
  ['LINE', 198, 'Línea'], // line_tool
  ['RECT', 199, 'Rectángulo'], // rect_tool
  ['CIRCLE', 200, 'Círculo'], // circle_tool
  ['DIM', 201, 'Cota'], // dimension
  ['FUSION/TRIM', 202, 'Recortar'], // trim_sketch
  ['OFFSET', 203, 'Desfase'], // offset
  ['CONSTR', 204, 'Construcción'], // construction
  ['PROJECT', 205, 'Proyectar'], // project_down
  ['EXTRUDE', 206, 'Extruir'], // extrude
  ['PRESSPL', 207, 'Presionar'], // press_pull
  ['FILLET', 208, 'Empalme'], // fillet
  ['HOLE', 209, 'Agujero'], // hole
  ['JOINT', 210, 'Junta'], // joint
  ['TOOLBOX', 211, 'Herramientas'], // command
  ['PALETTE', 211, 'Comandos'], // command
  ['APPEAR', 212, 'Apariencia'], // palette
  ['NAVBACK', 213, 'Atrás'], // arrow_left
  ['PREVSLD', 213, 'Diapo. ant.'], // arrow_left
  ['NAVFWD', 214, 'Adelante'], // arrow_right
  ['NEXTSLD', 214, 'Diapo. sig.'], // arrow_right
  ['SYMBOL', 215, 'Símbolo'], // braces
  ['BREAKPT', 216, 'Punto interr.'], // breakpoint
  ['DEBUG', 217, 'Depurar'], // bug
  ['QFIX', 218, 'Arreglo rápido'], // bulb
  ['COMMENT', 219, 'Comentar'], // comment
  ['UNCOMM', 220, 'Descomentar'], // uncomment
  ['DELLINE', 221, 'Borrar línea'], // del_line
  ['DUPLINE', 222, 'Duplicar línea'], // dup_line
  ['LINEUP', 223, 'Subir línea'], // line_up
  ['LINEDN', 224, 'Bajar línea'], // line_down
  ['MULTSEL', 225, 'Multicursor'], // multi_cursor
  ['EXTENS', 226, 'Extensiones'], // extensions
  ['GOFILE', 227, 'Ir a archivo'], // file_search
  ['FINDALL', 228, 'Buscar todo'], // find_all
  ['FOLDALL', 229, 'Plegar todo'], // fold
  ['UNFOLD', 230, 'Desplegar'], // unfold
  ['FORMAT', 231, 'Formatear'], // format_code
  ['GIT', 232, 'Git'], // git
  ['GODEF', 233, 'Ir a defin.'], // goto_def
  ['REFS', 234, 'Referencias'], // refs
  ['RENAME', 235, 'Renombrar'], // rename
  ['REPLACE', 236, 'Reemplazar'], // replace
  ['PANEL', 237, 'Panel'], // panel
  ['SIDEBAR', 238, 'Barra lateral'], // sidebar
  ['PROBLEM', 239, 'Problemas'], // warning
  ['TABCLOS', 240, 'Cerrar pest.'], // tab_close
  ['TABNEW', 241, 'Nueva pestaña'], // tab_new
  ['TABUNDO', 242, 'Reabrir pest.'], // tab_undo
  ['REOPEN', 242, 'Reabrir'], // tab_undo
  ['ZEN', 243, 'Modo zen'], // zen
  ['CLOSEAL', 244, 'Cerrar todo'], // close_all
  ['SAVEALL', 245, 'Guardar todo'], // save_all
  ['SAVEAS', 246, 'Guardar como'], // save_as
  ['STEPOVR', 247, 'Paso a paso'], // step_over
  ['STEPIN', 248, 'Entrar'], // step_in
  ['STEPOUT', 249, 'Salir de'], // step_out
  ['WRAP', 250, 'Ajuste línea'], // wrap
  ['DESK', 251, 'Escritorio'], // desktop
  ['TASKV', 252, 'Vista tareas'], // task_view
  ['DESKL', 253, 'Escrit. izq.'], // desk_left
  ['DESKR', 254, 'Escrit. der.'], // desk_right
  ['DESKN', 255, 'Nuevo escrit.'], // desk_new
  ['DESKX', 256, 'Cerrar escrit.'], // desk_close
  ['SNAPL', 257, 'Ajustar izq.'], // snap_left
  ['SNAPR', 258, 'Ajustar der.'], // snap_right
  ['MAXIM', 259, 'Maximizar'], // maximize
  ['MINIM', 260, 'Minimizar'], // minimize
  ['MONITOR', 261, 'Pantallas'], // monitors
  ['PROJ', 261, 'Proyectar'], // monitors
  ['CLIPB', 262, 'Portapapeles'], // clipboard
  ['EMOJI', 263, 'Emojis'], // smile
  ['MUTE', 264, 'Silenciar'], // speaker_off
  ['YTMUTE', 264, 'Silenciar'], // speaker_off
  ['DICTATE', 265, 'Dictado'], // mic
  ['MICMUTE', 266, 'Silenciar mic.'], // mic_off
  ['MAIL', 267, 'Correo'], // mail
  ['REC', 268, 'Grabar'], // record
  ['GAMEBAR', 269, 'Barra juegos'], // gamepad
  ['#JUEGOS', 269, 'Juegos'], // gamepad
  ['NOTIF', 270, 'Notificaciones'], // bell
  ['WIDGET', 271, 'Widgets'], // widgets
  ['WINDOWS/RUN', 272, 'Ejecutar'], // run_box
  ['COLORBL', 273, 'Equil. color'], // balance
  ['HEAL', 274, 'Corrector'], // bandage
  ['EXPFRM', 275, 'Exp. fotograma'], // camera
  ['CANVAS', 276, 'Lienzo'], // canvas
  ['CLIPMSK', 277, 'Másc. recorte'], // clip_mask
  ['DEFCLR', 278, 'Colores def.'], // colors_default
  ['SWAPCLR', 279, 'Intercambiar'], // swap
  ['CURVES', 280, 'Curvas'], // curves
  ['LEVELS', 281, 'Niveles'], // levels
  ['HUESAT', 282, 'Tono/Satur.'], // huesat
  ['IMGSIZE', 283, 'Tamaño imagen'], // image_size
  ['INVERT', 284, 'Invertir'], // invert
  ['QSELECT', 285, 'Selec. rápida'], // magic
  ['AUTOTN', 285, 'Tono auto.'], // magic
  ['AUTOCON', 285, 'Contraste auto.'], // magic
  ['AUTOCLR', 285, 'Color auto.'], // magic
  ['MERGE', 286, 'Combinar'], // merge
  ['QMASK', 287, 'Másc. rápida'], // quick_mask
  ['INVSEL', 288, 'Invertir selec.'], // select_inverse
  ['DESELEC', 289, 'Deseleccionar'], // deselect
  ['CLONE', 290, 'Clonar'], // stamp
  ['STAMP', 290, 'Tampón'], // stamp
  ['DODGE', 291, 'Sobreexponer'], // dodge
  ['TRANSF', 292, 'Transformar'], // transform
  ['ADDEDIT', 293, 'Añadir corte'], // add_edit
  ['TRIMPRV', 294, 'Recortar ant.'], // trim_prev
  ['TRIMNXT', 295, 'Recortar sig.'], // trim_next
  ['MARKIN', 296, 'Punto entrada'], // mark_in
  ['MARKOUT', 297, 'Punto salida'], // mark_out
  ['MARKCLP', 298, 'Marcar clip'], // mark_clip
  ['PREVEDT', 299, 'Corte anterior'], // edit_prev
  ['NEXTEDT', 300, 'Corte siguiente'], // edit_next
  ['MATCHFR', 301, 'Igualar fotog.'], // match_frame
  ['SNAPTL', 302, 'Imán'], // magnet
  ['RENDER', 303, 'Renderizar'], // render
  ['RIPEDIT', 304, 'Edición rizo'], // ripple_edit
  ['TRKSEL', 305, 'Selec. pista'], // track_select
  ['VTRANS', 306, 'Trans. vídeo'], // crossfade
  ['ATRANS', 306, 'Trans. audio'], // crossfade
  ['BTRANS', 306, 'Transición'], // crossfade
  ['#TOPOS', 307, 'Topos'], // mole
  ['#SIMON', 308, 'Simon'], // simon
  ['#SINT', 309, 'Sintoniza'], // radio
  ['#REFLEJO', 310, 'Reflejos'], // reflejos
  ['#MENU', 311, 'Menú'], // list
  ['#MISIL', 312, 'Air Strike'], // missile
  ['#BLACKJ', 313, 'Blackjack'], // cards
].map((row) => Object.freeze(row)));

const encoder = new TextEncoder();

const utf8 = (value) => encoder.encode(value == null ? '' : String(value));

// Lookup key: the text's bytes, one character per byte, with a-z in upper case and every other byte unchanged.
function keyOf(bytes) {
  let key = '';
  for (const b of bytes) key += String.fromCharCode(b >= 0x61 && b <= 0x7a ? b - 32 : b);
  return key;
}

const index = new Map();
LabelIconCatalog.forEach(([label], row) => {
  const key = keyOf(utf8(label));
  if (!index.has(key)) index.set(key, row);
});

const PROFILE_BYTES = 8;
const LABEL_BYTES = 16;

// Catalog row for a key's label inside a profile, or -1: a PROFILE/LABEL row wins over a plain LABEL row.
export function findLabelIcon(profileName, label) {
  const l = utf8(label).subarray(0, LABEL_BYTES);
  if (l.length === 0) return -1;
  const p = utf8(profileName).subarray(0, PROFILE_BYTES);
  if (p.length > 0 && p.length + 1 + l.length < 20) {
    const hit = index.get(`${keyOf(p)}/${keyOf(l)}`);
    if (hit !== undefined) return hit;
  }
  return index.get(keyOf(l)) ?? -1;
}

// Catalog row for a profile's own screen, or -1.
export function findProfileIcon(profileName) {
  const p = utf8(profileName).subarray(0, PROFILE_BYTES);
  if (p.length === 0) return -1;
  return index.get(`@${keyOf(p)}`) ?? -1;
}

// The built-in icon number of a catalog row, or -1 for a row that does not exist.
export function catalogIcon(row) {
  return LabelIconCatalog[row]?.[1] ?? -1;
}

// The caption of a catalog row ("" for a row that does not exist).
export function catalogCaption(row) {
  return LabelIconCatalog[row]?.[2] ?? '';
}
