"""The model of the type descriptions, shared by every generator.

Each msg/*.types and srv/*.types file describes the types of one generated
file: `struct Name` or `enum Name` lines, each followed by indented
`type field` (struct) or `ENUMERATOR value` (enum) lines; `#` starts a comment.
Field types: bool, octet, int32, uint32, float32, float64, string, the name of
an enum or struct declared earlier in the same file, and `T[]` for a sequence
of a primitive or of strings. A service file declares `<File>Req` and
`<File>Resp`, and may declare enums and nested structs beside them.

    model = load(dds_interface_dir)
    model.files      every description file, msg before srv, each sorted by name
    model.messages   structs that travel on a topic of their own
    model.services   service names (the file stems of srv/)
"""

import os
import re

SOURCE_DIRS = ("msg", "srv")
PRIMITIVES = ("bool", "octet", "int32", "uint32", "float32", "float64")
SEQUENCE_ELEMENTS = ("octet", "float32", "float64", "string")
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class DescriptionError(Exception):
    pass


class Enum:
    def __init__(self, name):
        self.name = name
        self.values = []  # (ENUMERATOR, value) in declaration order

    @property
    def zero(self):
        return next(n for n, v in self.values if v == 0)


class Struct:
    def __init__(self, name):
        self.name = name
        self.fields = []

    @property
    def plain(self):
        """Every field has a fixed size: no string or sequence, also not nested."""
        return all(f.bounded for f in self.fields)


class Field:
    """One struct field. `kind` is "primitive", "string", "enum", "struct" or
    "sequence"; `element` names the primitive, "string", or the sequence's element;
    `decl` is the Enum or Struct of an enum or struct field."""

    def __init__(self, name, kind, element, decl=None):
        self.name = name
        self.kind = kind
        self.element = element
        self.decl = decl

    @property
    def bounded(self):
        if self.kind in ("primitive", "enum"):
            return True
        return self.kind == "struct" and self.decl.plain


class TypeFile:
    def __init__(self, folder, stem, decls):
        self.folder = folder  # "msg" or "srv"
        self.stem = stem
        self.decls = decls

    @property
    def source(self):
        return f"{self.folder}/{self.stem}.types"

    @property
    def structs(self):
        return [d for d in self.decls if isinstance(d, Struct)]


class Model:
    def __init__(self, files):
        self.files = files

    @property
    def structs(self):
        return [s for f in self.files for s in f.structs]

    @property
    def enums(self):
        return [d for f in self.files for d in f.decls if isinstance(d, Enum)]

    @property
    def messages(self):
        """Message structs that no other struct holds: the types a topic carries."""
        nested = {f.decl.name for s in self.structs for f in s.fields if f.kind == "struct"}
        return [s.name for f in self.files if f.folder == "msg" for s in f.structs
                if s.name not in nested]

    @property
    def services(self):
        return [f.stem for f in self.files if f.folder == "srv"]


def parse(path):
    """Returns the enums and structs of one description file, in order."""
    decls = []
    known = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            where = f"{path}:{number}"
            words = line.split()
            if not line[0].isspace():
                if (len(words) != 2 or words[0] not in ("struct", "enum")
                        or not IDENT.match(words[1])):
                    raise DescriptionError(f"{where}: expected 'struct Name' or 'enum Name'")
                if words[1] in known:
                    raise DescriptionError(f"{where}: {words[1]} declared twice")
                current = Struct(words[1]) if words[0] == "struct" else Enum(words[1])
                decls.append(current)
                known[current.name] = current
                continue
            if current is None or len(words) != 2:
                raise DescriptionError(f"{where}: expected an indented 'type name' pair")
            if isinstance(current, Enum):
                name, value = words
                if not IDENT.match(name) or not value.isdigit() or int(value) > 0xFFFFFFFF:
                    raise DescriptionError(f"{where}: expected 'ENUMERATOR value'")
                current.values.append((name, int(value)))
            else:
                current.fields.append(make_field(words[0], words[1], known, where))
    for decl in decls:
        if isinstance(decl, Enum) and not any(v == 0 for _, v in decl.values):
            raise DescriptionError(f"{path}: enum {decl.name} needs an enumerator of value 0")
        if isinstance(decl, Struct):
            names = [f.name for f in decl.fields]
            if len(set(names)) != len(names):
                raise DescriptionError(f"{path}: struct {decl.name} repeats a field name")
    return decls


def make_field(type_name, name, known, where):
    if not IDENT.match(name):
        raise DescriptionError(f"{where}: bad field name {name!r}")
    if type_name.endswith("[]"):
        element = type_name[:-2]
        if element not in SEQUENCE_ELEMENTS:
            raise DescriptionError(f"{where}: unsupported sequence element {element!r}")
        return Field(name, "sequence", element)
    if type_name in PRIMITIVES:
        return Field(name, "primitive", type_name)
    if type_name == "string":
        return Field(name, "string", type_name)
    decl = known.get(type_name)
    if isinstance(decl, Enum):
        return Field(name, "enum", type_name, decl)
    if isinstance(decl, Struct):
        return Field(name, "struct", type_name, decl)
    raise DescriptionError(f"{where}: unknown type {type_name!r} (declare it earlier in the file)")


def load(root):
    """Reads every description below root (the dds_interface folder)."""
    files = []
    names = {}
    for folder in SOURCE_DIRS:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith(".types"):
                continue
            tf = TypeFile(folder, name[:-len(".types")], parse(os.path.join(root, folder, name)))
            if not tf.structs:
                raise DescriptionError(f"{tf.source}: declares no struct")
            if folder == "srv":
                declared = {s.name for s in tf.structs}
                for part in ("Req", "Resp"):
                    if tf.stem + part not in declared:
                        raise DescriptionError(f"{tf.source}: a service declares {tf.stem}{part}")
            # Every class lands in one aggregate header: names must not clash.
            for decl in tf.decls:
                if decl.name in names:
                    raise DescriptionError(
                        f"{tf.source}: {decl.name} already declared in {names[decl.name]}")
                names[decl.name] = tf.source
            files.append(tf)
    return Model(files)
