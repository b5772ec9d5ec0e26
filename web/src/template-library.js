// The built-in profile templates: ready-made profiles with each application's common shortcuts, one page per
// task and more commands on the SUPER layer. Written in a compact notation and expanded once into
// `ProfileTemplate` records (see template-install.js for how they reach the keyboard).
//
// A layer is ten "LABEL=keys" entries, the screens 1-10 in order (keys 1-9 and key 11); keys 10 and 12 (the
// menu and SUPER keys) carry nothing. "-" is an empty screen with no action. Keys: modifiers C (Ctrl), S
// (Shift), A (Alt), W (Win) joined by "+" to a key name; a sequence of keystrokes is joined by ","; M<n> a media
// key, P<n> a page key (P255 next, P254 previous, else the page number from 1), PS the page state.
// Knobs: eight entries per layer (left knob right turn, left turn, press; right knob the same; wheel right and
// left turns): N nothing, C<n> a media key, K:<keys> a key, SV / SH vertical and horizontal scroll, ZM zoom, PG
// page change, MN<n> a menu (0 profiles, 1 pages, 2 main menu).

const MOD = { C: 1, S: 2, A: 4, W: 8 };
const KEY = {
  Enter: 40, Esc: 41, Bksp: 42, Tab: 43, Space: 44, Minus: 45, Equal: 46, LBr: 47, RBr: 48, BSlash: 49, Semi: 51,
  Quote: 52, Grave: 53, Comma: 54, Dot: 55, Slash: 56, PrtSc: 70, Ins: 73, Home: 74, PgUp: 75, Del: 76, End: 77,
  PgDn: 78, Right: 79, Left: 80, Down: 81, Up: 82,
};
for (let i = 0; i < 26; i++) KEY[String.fromCharCode(97 + i)] = 4 + i;
for (let i = 1; i <= 9; i++) KEY[String(i)] = 29 + i;
KEY['0'] = 39;
for (let i = 1; i <= 12; i++) KEY[`F${i}`] = 57 + i;

function stroke(text) {
  const parts = text.split('+');
  const name = parts.pop();
  if (!(name in KEY)) throw new Error(`tecla desconocida: ${text}`);
  let modifier = 0;
  for (const m of parts) {
    if (!(m in MOD)) throw new Error(`modificador desconocido: ${text}`);
    modifier |= MOD[m];
  }
  return { modifier, keycode: KEY[name] };
}

function action(text) {
  if (text === '0') return { modifier: 0, keycode: 0 };
  if (text === 'PS') return { modifier: 252, keycode: 0 };
  if (/^M\d+$/.test(text)) return { modifier: 254, keycode: Number(text.slice(1)) };
  if (/^P\d+$/.test(text)) return { modifier: 253, keycode: Number(text.slice(1)) };
  if (text.includes(',')) return { sequence: text.split(',').map(stroke) };
  return stroke(text);
}

function knob(text) {
  if (text === 'N') return { type: 0, modifier: 0, keycode: 0 };
  if (/^C\d+$/.test(text)) return { type: 1, modifier: 0, keycode: Number(text.slice(1)) };
  if (text.startsWith('K:')) return { type: 2, ...stroke(text.slice(2)) };
  const simple = { SV: 3, SH: 4, ZM: 5, PG: 6 };
  if (text in simple) return { type: simple[text], modifier: 0, keycode: 0 };
  if (/^MN\d$/.test(text)) return { type: 7, modifier: 0, keycode: Number(text.slice(2)) };
  throw new Error(`mando desconocido: ${text}`);
}

const SCREEN_KEYS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 10]; // key index of each screen

function layer(text) {
  const entries = text.trim().split(/\s+/);
  if (entries.length !== 10) throw new Error(`una capa lleva 10 pantallas: ${text}`);
  const labels = [];
  const keys = Array.from({ length: 12 }, () => ({ modifier: 0, keycode: 0 }));
  entries.forEach((entry, screen) => {
    if (entry === '-') {
      labels.push('');
      return;
    }
    const eq = entry.indexOf('=');
    labels.push(entry.slice(0, eq));
    keys[SCREEN_KEYS[screen]] = action(entry.slice(eq + 1));
  });
  return { labels, keys };
}

const scrollOf = (text) => ({ detentsPerRev: Number.parseInt(text, 10), invert: text.endsWith('i') });

// Knobs "normal | SUPER", eight entries each.
function knobs(text) {
  const [kn, ks] = text.split('|').map((k) => k.trim().split(/\s+/).map(knob));
  if (kn.length !== 8 || ks.length !== 8) throw new Error(`mandos: ${text}`);
  return [...kn, ...ks];
}

const scrolls = (text) => text.split(/\s+/).map(scrollOf);

// page(title, normal layer, SUPER layer, knobs "normal | SUPER", scroll "normal SUPER")
function page(title, normal, sup, knobText, scroll = '21 21') {
  const a = layer(normal);
  const b = layer(sup);
  return { title, labels: [...a.labels, ...b.labels], keys: [...a.keys, ...b.keys], rotary: knobs(knobText), scroll: scrolls(scroll) };
}

// Knobs of the application templates: volume on the left knob, scrolling or zoom on the right one and the wheel.
const VOL = 'C7 C8 C9';
const K_STD = `${VOL} SV SV K:Space SV SV | ${VOL} SV SV K:Space SV SV`;
const K_ZOOM = `${VOL} ZM ZM K:Esc SV SV | ${VOL} SH SH K:Esc ZM ZM`;
const K_TEXT = `${VOL} SV SV K:Enter SV SV | ${VOL} SH SH K:Enter SV SV`;
const K_TIME = `${VOL} SH SH K:Space SH SH | ${VOL} ZM ZM K:Space SV SV`;
const K_KEYS = `${VOL} K:C+y K:C+z K:Enter SV SV | ${VOL} K:C+Tab K:C+S+Tab K:C+w SV SV`;
const K_MEDIA = 'C7 C8 C9 C5 C6 C3 SV SV | C10 C11 N N N N SV SV';

const APP_PAGES = {
  altium: [
    page('Esquemático',
      'WIRE=p,w PART=p,p NETLBL=p,n PORT=p,r POWER=p,o BUS=p,b UNDO=C+z ROTATE=Space REDO=C+y ANOTAR=t,a',
      'JUNTA=p,j TEXTO=p,t MOVER=m,m ARRAST=m,d COPIAR=C+c PEGAR=C+v ESPEJO=x BORRAR=Del AJUSTAR=v,d GUARDAR=C+s',
      K_ZOOM),
    page('PCB',
      'RUTA=C+w VIA=p,v PAD=p,p POLIGON=p,g TEXTO=p,s DIFPAR=p,i UNDO=C+z CAPA=S+s REDO=C+y VISTA3D=3',
      'DRC=t,d REGLAS=d,r MEDIR=C+m VOLTEAR=l MOVER=m,m COPIAR=C+c PEGAR=C+v BORRAR=e,d AJUSTAR=v,f GUARDAR=C+s',
      K_ZOOM),
    page('Vista y salida',
      'AJUSDOC=v,d AJUSPCB=v,f ACERCAR=PgUp ALEJAR=PgDn AREA=v,a VISTA3D=3 VISTA2D=2 GIRAR=v,b REJILLA=g CAPAS=l',
      'IMPRIM=C+p PREVIA=f,v GUARDAR=C+s EXPORT=f,e BOM=r,b DRC=t,d CERRAR=C+F4 BUSCAR=C+f GERBER=f,a SALIDA=f,j',
      K_ZOOM),
  ],
  kicad: [
    page('Esquemático',
      'CABLE=w SIMBOLO=a ETIQUET=l ALIMENT=p BUS=b UNION=j UNDO=C+z ROTAR=r REDO=C+y MASA=p',
      'TEXTO=t MOVER=m ARRAST=g COPIAR=C+c PEGAR=C+v ESPEJO=x BORRAR=Del AJUSTAR=Home GUARDAR=C+s ANOTAR=C+S+a',
      K_ZOOM),
    page('PCB',
      'PISTA=x VIA=C+v HUELLA=a ZONA=C+S+z TEXTO=C+S+t RELLENO=b UNDO=C+z CARA=f REDO=C+y VISTA3D=A+3',
      'DRC=C+S+i MEDIR=C+S+m MOVER=m ARRAST=d COPIAR=C+c PEGAR=C+v ANCHO=w BORRAR=Del AJUSTAR=Home GUARDAR=C+s',
      K_ZOOM),
  ],
  fusion: [
    page('Boceto',
      'LINEA=l RECTAN=r CIRCULO=c ARCO=a COTA=d RECORTA=t UNDO=C+z DESFASE=o REDO=C+y ACABAR=Enter',
      'CONSTR=x ESPEJO=m PROYECT=p FILETE=f MOVER=m BUSCAR=s CAPTURA=C+S+c BORRAR=Del AJUSTAR=F6 GUARDAR=C+s',
      K_ZOOM),
    page('Sólidos',
      'EXTRUIR=e REVOLUC=S+r AGUJERO=h FILETE=f CHAFLAN=S+c CARCASA=S+s UNDO=C+z MOVER=m REDO=C+y PRESION=q',
      'COMBINA=S+b UNION=j APARIEN=a MEDIR=i NUEVO=C+n ABRIR=C+o CAPTURA=C+S+c BORRAR=Del AJUSTAR=F6 GUARDAR=C+s',
      K_ZOOM),
  ],
  ltspice: [
    page('Esquema',
      'WIRE=F3 COMP=F2 NETLBL=F4 RES=r CAP=c IND=l UNDO=F9 ROTATE=C+r REDO=S+F9 GND=g',
      'DIODE=d SPICE=s TEXT=t MOVE=F7 DRAG=F8 DUPL=F6 MIRROR=C+e DELETE=F5 FIT=Space SAVE=C+s',
      K_STD),
  ],
  vscode: [
    page('Edición',
      'COMENT=C+k,C+c DESCOM=C+k,C+u FORMAT=S+A+f DUPLIC=S+A+Down SUBIR=A+Up BAJAR=A+Down UNDO=C+z MULTI=C+d REDO=C+y BUSCAR=C+f',
      'REEMPLA=C+h IRLINEA=C+g SIMBOLO=C+S+o DEFINIC=F12 RENOMB=F2 ARREGLA=C+Dot PLEGAR=C+S+LBr DESPLEG=C+S+RBr BORRLIN=C+S+k GUARDAR=C+s',
      K_KEYS),
    page('Paneles',
      'ARCHIVO=C+p COMANDO=C+S+p LATERAL=C+b TERMIN=C+Grave DIVIDIR=C+BSlash EXPLOR=C+S+e UNDO=C+z GIT=C+S+g REDO=C+y ZEN=C+k,z',
      'ATAJOS=C+k,C+s CERRTOD=C+k,C+w EXTENS=C+S+x PROBLEM=C+S+m SALIDA=C+S+u BUSCTOD=C+S+f NUEVO=C+n CERRAR=C+w SIGUIEN=C+Tab GUARDAR=C+s',
      K_KEYS),
    page('Depuración',
      'INICIAR=F5 PARAR=S+F5 REINIC=C+S+F5 PASOSOB=F10 ENTRAR=F11 SALIR=S+F11 PUNTO=F9 SEGUIR=F5 CONSOLA=C+S+y DEPURAR=C+S+d',
      'CONDIC=S+F9 TERMIN=C+Grave TAREA=C+S+b EJECUT=C+F5 IRLINEA=C+g DEFINIC=F12 REFEREN=S+F12 BUSCAR=C+f PROBLEM=C+S+m GUARDAR=C+s',
      K_KEYS),
  ],
  windows: [
    page('Ventanas',
      'IZQUIER=W+Left DERECHA=W+Right MAXIMIZ=W+Up MINIMIZ=W+Down ESCRITO=W+d TAREAS=W+Tab CERRAR=A+F4 CAMBIAR=A+Tab EXPLOR=W+e BLOQUEO=W+l',
      'NUEVOES=W+C+d ANTERES=W+C+Left SIGUIES=W+C+Right CERRAES=W+C+F4 PANTALL=W+S+Left AJUSTES=W+i BUSCAR=W+s EJECUTA=W+r PORTAP=W+v ADMINIS=C+S+Esc',
      K_STD),
    page('Multimedia',
      'PLAY=M3 ANTER=M6 SIGUIEN=M5 PARAR=M4 SUBIR=M7 BAJAR=M8 SILENC=M9 CAPTURA=W+S+s GRABAR=W+A+r EMOJI=W+Dot',
      'BRILLO+=M10 BRILLO-=M11 NAVEGA=M12 CORREO=M13 CALCULA=M2 EXPLOR=M1 BUSCAR=M14 PROYECT=W+p PROPIED=A+Enter LUPA=W+Equal',
      K_MEDIA),
  ],
  web: [
    page('Pestañas',
      'NUEVA=C+t CERRAR=C+w REABRIR=C+S+t SIGUIEN=C+Tab ANTER=C+S+Tab RECARG=F5 UNDO=C+z ATRAS=A+Left REDO=C+y ADELANT=A+Right',
      'DIRECC=C+l BUSCAR=C+f MARCAR=C+d HISTOR=C+h DESCARG=C+j PRIVADA=C+S+n VENTANA=C+n ACERCAR=C+Equal ALEJAR=C+Minus INICIO=A+Home',
      K_ZOOM),
    page('YouTube',
      'PAUSA=k ATRAS10=j ADEL10=l SILENC=m PANTALL=f SUBTIT=c ANTER=S+p CINE=t SIGUIEN=S+n MINI=i',
      'LENTO=S+Comma RAPIDO=S+Dot FOTOGRA=Comma FOTOGRD=Dot INICIO=Home FINAL=End SUBIR=Up BAJAR=Down BUSCAR=Slash AYUDA=S+Slash',
      K_TIME),
  ],
  excel: [
    page('Edición',
      'EDITAR=F2 RELLENA=C+d DERECHA=C+r SUMA=A+Equal FECHA=C+Semi FORMATO=C+1 UNDO=C+z PEGAVAL=C+A+v REDO=C+y ABSOLUT=F4',
      'NEGRITA=C+b CURSIVA=C+i SUBRAYA=C+u MONEDA=C+S+4 PORCEN=C+S+5 BORDE=C+S+7 COPIAR=C+c PEGAR=C+v BUSCAR=C+f GUARDAR=C+s',
      K_TEXT),
    page('Filas y hojas',
      'INSERT=C+S+Equal ELIMIN=C+Minus FILA=S+Space COLUMNA=C+Space OCULTAF=C+9 OCULTAC=C+0 UNDO=C+z AGRUPA=S+A+Right REDO=C+y DESAGRU=S+A+Left',
      'HOJANUE=S+F11 HOJASIG=C+PgDn HOJAANT=C+PgUp TABLA=C+t FILTRO=C+S+l INICIO=C+Home FINAL=C+End IRA=F5 RECALC=F9 GUARDAR=C+s',
      K_TEXT),
  ],
  word: [
    page('Texto',
      'NEGRITA=C+b CURSIVA=C+i SUBRAYA=C+u IZQUIER=C+l CENTRAR=C+e DERECHA=C+r UNDO=C+z JUSTIF=C+j REDO=C+y LIMPIAR=C+Space',
      'MAYOR=C+S+Dot MENOR=C+S+Comma TITULO1=C+A+1 TITULO2=C+A+2 VINETAS=C+S+l MAYUSC=S+F3 COPIAFO=C+S+c PEGAFOR=C+S+v SUBIND=C+Equal GUARDAR=C+s',
      K_TEXT),
    page('Documento',
      'SALTO=C+Enter BUSCAR=C+f REEMPLA=C+h IRA=C+g ORTOGR=F7 CONTAR=C+S+g UNDO=C+z IMPRIM=C+p REDO=C+y GUARDAR=C+s',
      'COMENT=C+A+m CONTROL=C+S+e VINCULO=C+k NOTA=C+A+f INICIO=C+Home FINAL=C+End NUEVO=C+n ABRIR=C+o CERRAR=C+w GUARDCO=F12',
      K_TEXT),
  ],
  ppoint: [
    page('Presentar',
      'INICIO=F5 DESDEAQ=S+F5 SIGUIEN=Right ANTER=Left NEGRO=b BLANCO=w PUNTERO=C+l LAPIZ=C+p BORRAR=e FIN=Esc',
      'NUEVA=C+m DUPLIC=C+d NEGRITA=C+b CURSIVA=C+i AGRUPA=C+g DESAGRU=C+S+g COPIAR=C+c PEGAR=C+v BUSCAR=C+f GUARDAR=C+s',
      K_KEYS),
  ],
  pshop: [
    page('Herramientas',
      'MOVER=v MARCO=m LAZO=l VARITA=w PINCEL=b BORRADO=e UNDO=C+z TAMPON=s REDO=C+S+z TEXTO=t',
      'RECORTE=c CUENTAG=i DEGRAD=g PLUMA=p MANO=h LUPA=z CAMBCOL=x DEFECTO=d PANTALL=f PINCEL+=RBr',
      K_ZOOM),
    page('Capas',
      'NUEVA=C+S+n DUPLIC=C+j AGRUPAR=C+g COMBIN=C+e MASCARA=C+A+g SUBIR=C+RBr UNDO=C+z BAJAR=C+LBr REDO=C+S+z SELTODO=C+a',
      'DESELEC=C+d INVERTI=C+S+i TRANSF=C+t ESTAMPA=C+S+A+e RELLENO=S+F5 OCULTAR=C+Comma COPIAR=C+c PEGAR=C+v BORRAR=Del GUARDAR=C+s',
      K_ZOOM),
    page('Ajustes',
      'NIVELES=C+l CURVAS=C+m TONO=C+u EQUILIB=C+b DESATUR=C+S+u INVERTI=C+i UNDO=C+z AUTOTON=C+S+l REDO=C+S+z TAMANO=C+A+i',
      'LIENZO=C+A+c EXPORT=C+A+S+w RAW=C+S+a LICUAR=C+S+x ULTFILT=C+A+f BLANCNE=C+A+S+b COPIAR=C+c PEGAR=C+v AJUSTAR=C+0 GUARDAR=C+s',
      K_ZOOM),
  ],
  premier: [
    page('Montaje',
      'CORTAR=C+k ENTRADA=i SALIDA=o INSERTA=Comma SUPERP=Dot BORRARI=S+Del UNDO=C+z ENLAZA=C+l REDO=C+S+z MARCA=m',
      'EXPORT=C+m RENDER=Enter AJUSTAR=BSlash SIGEDIT=Down ANTEDIT=Up INICIO=Home FINAL=End COPIAR=C+c PEGAR=C+v GUARDAR=C+s',
      K_TIME),
    page('Herramientas',
      'SELECC=v CUCHILL=c RIZADO=b RODILLO=n DESLIZ=y DESPLAZ=u UNDO=C+z PLUMA=p REDO=C+S+z MANO=h',
      'ZOOM=z TEXTO=t VELOCID=r PISTA=a PISTAAT=S+a REPROD=Space ATRAS=j ADELANT=l PARAR=k GUARDAR=C+s',
      K_TIME),
  ],
};

// The test templates: pages 1-3 take the application's pages by title ("<title> 2": the same page with the
// two layers swapped), each with other knobs and wheel settings; page 4 tests media, page, page-state keys,
// modifier combinations and a sequence.
const TEST_KNOBS = [
  ['C7 C8 C9 SV SV K:Space SV SV | ZM ZM MN0 SH SH MN1 PG PG', '12 30i'],
  ['PG PG MN2 ZM ZM K:C+z SH SH | C15 C16 C9 SV SV K:Enter ZM ZM', '15 24i'],
  ['SH SH K:Esc C10 C11 MN0 ZM ZM | SV SV MN1 PG PG C3 SV SV', '24 12i'],
  ['C7 C8 C3 PG PG MN0 SV SV | ZM ZM K:C+0 SH SH MN2 PG PG', '30 15i'],
];

function swapped(p, title) {
  return {
    title,
    labels: [...p.labels.slice(10), ...p.labels.slice(0, 10)],
    keys: [...p.keys.slice(12), ...p.keys.slice(0, 12)],
    rotary: p.rotary,
    scroll: p.scroll,
  };
}

function testPage(app, title, index) {
  const own = title.endsWith(' 2') ? title.slice(0, -2) : title;
  const base = APP_PAGES[app].find((p) => p.title === own);
  const copy = title === own ? { ...base, title } : swapped(base, title);
  const [knobText, scroll] = TEST_KNOBS[index];
  return { ...copy, rotary: knobs(knobText), scroll: scrolls(scroll) };
}

function pruebas(label, sequence) {
  return page('Pruebas',
    'VOLUM+=M7 VOLUM-=M8 SILENC=M9 PLAY=M3 SIGUIEN=M5 ANTER=M6 PAGINA+=P255 PAGINA-=P254 PAGINA1=P1 ESTADO=PS',
    `TAREAS=C+S+Esc EXPLOR=W+e CAPTURA=W+S+s ALTTAB=A+Tab REABRIR=C+S+t ${label}=${sequence} PAGINA3=P3 ESCRITO=W+d REHACER=C+S+z CERRAR=C+F4`,
    TEST_KNOBS[3][0], TEST_KNOBS[3][1]);
}

const APPS = [
  ['altium', 'Altium', 'Altium Designer', 'Ingeniería', ['x2.exe'], 'Esquemático, rutado de PCB y vista/fabricación, una página cada uno.'],
  ['kicad', 'KiCad', 'KiCad', 'Ingeniería', ['eeschema.exe', 'pcbnew.exe', 'kicad.exe'], 'Esquemático y PCB de KiCad 8/9.'],
  ['fusion', 'Fusion', 'Fusion 360', 'Ingeniería', ['fusion360.exe'], 'Boceto y modelado de sólidos.'],
  ['ltspice', 'LTspice', 'LTspice', 'Ingeniería', ['ltspice.exe', 'xviix64.exe'], 'Dibujo del esquema y componentes básicos.'],
  ['vscode', 'VSCode', 'Visual Studio Code', 'Programación', ['code.exe'], 'Edición, paneles y depuración.'],
  ['windows', 'Windows', 'Windows', 'Programación', [], 'Ventanas y escritorios virtuales; música y utilidades del sistema.'],
  ['web', 'Web', 'Navegador (Chrome, Edge, Firefox)', 'Programación', ['chrome.exe', 'msedge.exe', 'firefox.exe', 'brave.exe', 'opera.exe'], 'Pestañas y navegación; y una página para YouTube.'],
  ['excel', 'Excel', 'Microsoft Excel', 'Office', ['excel.exe'], 'Edición de celdas; filas, columnas y hojas.'],
  ['word', 'Word', 'Microsoft Word', 'Office', ['winword.exe'], 'Formato de texto; documento y revisión.'],
  ['ppoint', 'PPoint', 'Microsoft PowerPoint', 'Office', ['powerpnt.exe'], 'Presentar con puntero y tinta; con SUPER, editar diapositivas.'],
  ['pshop', 'PShop', 'Adobe Photoshop', 'Creativos', ['photoshop.exe'], 'Herramientas, capas y ajustes de imagen.'],
  ['premier', 'Premier', 'Adobe Premiere Pro', 'Creativos', ['adobe premiere pro.exe'], 'Montaje en la línea de tiempo y herramientas.'],
];

// Test template: name, page titles 1-3, the fourth page's sequence (label, keys).
const TESTS = {
  altium: ['T-Altiu', ['Esquemático', 'PCB', 'Vista y salida'], ['SELTODO', 'e,s,a']],
  kicad: ['T-KiCad', ['Esquemático', 'PCB', 'Esquemático 2'], ['BORRTOD', 'C+a,Del']],
  fusion: ['T-Fusio', ['Boceto', 'Sólidos', 'Boceto 2'], ['ATAJOS', 'Esc,s']],
  ltspice: ['T-LTspi', ['Esquema', 'Esquema 2', 'Esquema 2'], ['CABLE', 'Esc,F3']],
  vscode: ['T-VSCod', ['Edición', 'Paneles', 'Depuración'], ['PLEGTOD', 'C+k,C+0']],
  windows: ['T-Windo', ['Ventanas', 'Multimedia', 'Ventanas 2'], ['VENTANA', 'W+Tab,Right,Enter']],
  web: ['T-Web', ['Pestañas', 'YouTube', 'Pestañas 2'], ['PEGARIR', 'C+t,C+v,Enter']],
  excel: ['T-Excel', ['Edición', 'Filas y hojas', 'Edición 2'], ['AUTOAJU', 'A+h,o,i']],
  word: ['T-Word', ['Texto', 'Documento', 'Texto 2'], ['FUENTE', 'A+h,f,f']],
  ppoint: ['T-PPoin', ['Presentar', 'Presentar 2', 'Presentar 2'], ['IMAGEN', 'A+n,p']],
  pshop: ['T-PShop', ['Herramientas', 'Capas', 'Ajustes'], ['COPNUEV', 'C+a,C+c,C+n']],
  premier: ['T-Premi', ['Montaje', 'Herramientas', 'Montaje 2'], ['VACIAR', 'C+a,Del']],
};

const TEST_SENTENCE = '. Páginas 1-3 con los atajos reales de la app; la 4 con multimedia, cambio de página, estado de página, varios'
  + ' modificadores y una secuencia. Cada página trae otros mandos y rueda (los 7 tipos), y con SUPER cambian pantallas,'
  + ' mandos y rueda.';

const freezeDeep = (value) => {
  if (value && typeof value === 'object') {
    for (const v of Object.values(value)) freezeDeep(v);
    Object.freeze(value);
  }
  return value;
};

export const profileTemplates = freezeDeep([
  ...APPS.map(([id, name, app, group, processes, description]) => ({ id, name, app, group, description, processes, pages: APP_PAGES[id] })),
  ...APPS.map(([id, , app, , processes]) => {
    const [name, titles, [label, sequence]] = TESTS[id];
    return {
      id: `test-${id}`,
      name,
      app: `Prueba: ${app}`,
      group: 'Pruebas',
      description: `PRUEBA de ${app}${TEST_SENTENCE}`,
      processes: [...processes],
      pages: [...titles.map((t, i) => testPage(id, t, i)), pruebas(label, sequence)],
    };
  }),
]);
