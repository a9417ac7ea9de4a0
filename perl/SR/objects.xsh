MODULE = PV::SR		PACKAGE = PV::SR::tree_handle_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    XPUSHs(sv_2mortal(new_object(aTHX_ CLASS, safecalloc(1, sizeof(sr_opaque_handle_t)))));

void
DESTROY(self)
    SV *self
  PPCODE:
    void *r = self_of(aTHX_ self, "tree_handle_t", "DESTROY");
    if (!r) XSRETURN_UNDEF;
    Safefree(r);
    XSRETURN_EMPTY;

void
print(self)
    SV *self
  PPCODE:
    sr_opaque_handle_t *h = self_of(aTHX_ self, "tree_handle_t", "print");
    if (!h) XSRETURN_UNDEF;
    printf("tree_handle_t is %ld   %#lx \n", (long)PTR2IV(h), (unsigned long)PTR2UV(h));
    printf("sr_tree_handle is %lld   %#llx\n", (long long)*h, (unsigned long long)*h);
    fflush(stdout);
    XSRETURN_EMPTY;

int
CLONE_SKIP(...)
  CODE:
    /* A cloned object would free its record twice. */
    RETVAL = 1;
  OUTPUT:
    RETVAL

MODULE = PV::SR		PACKAGE = PV::SR::table_handle_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    XPUSHs(sv_2mortal(new_object(aTHX_ CLASS, safecalloc(1, sizeof(sr_opaque_handle_t)))));

void
DESTROY(self)
    SV *self
  PPCODE:
    void *r = self_of(aTHX_ self, "table_handle_t", "DESTROY");
    if (!r) XSRETURN_UNDEF;
    Safefree(r);
    XSRETURN_EMPTY;

void
print(self)
    SV *self
  PPCODE:
    sr_opaque_handle_t *h = self_of(aTHX_ self, "table_handle_t", "print");
    if (!h) XSRETURN_UNDEF;
    printf("table_handle_t is %ld   %#lx \n", (long)PTR2IV(h), (unsigned long)PTR2UV(h));
    printf("sr_table_handle is %lld  %llu   %#llx\n", (long long)*h, (unsigned long long)*h,
           (unsigned long long)*h);
    fflush(stdout);
    XSRETURN_EMPTY;

int
CLONE_SKIP(...)
  CODE:
    RETVAL = 1;
  OUTPUT:
    RETVAL

MODULE = PV::SR		PACKAGE = PV::SR::entry_metadata_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    XPUSHs(sv_2mortal(new_object(aTHX_ CLASS, safecalloc(1, sizeof(entry_rec)))));

void
DESTROY(self)
    SV *self
  PPCODE:
    void *r = self_of(aTHX_ self, "entry_metadata_t", "DESTROY");
    if (!r) XSRETURN_UNDEF;
    Safefree(r);
    XSRETURN_EMPTY;

void
get_array_count(self)
    SV *self
  PPCODE:
    entry_rec *e = self_of(aTHX_ self, "entry_metadata_t", "get_array_count");
    if (!e) XSRETURN_UNDEF;
    XPUSHs(sv_2mortal(newSVuv(e->count)));

void
getName(...)
  ALIAS:
    getType = 1
    getStorage = 2
  PPCODE:
    static const char *const names[] = {"getName", "getType", "getStorage"};
    if (items != 2) croak_xs_usage(cv, ix == 2 ? "self,index" : "self, index");
    SV *self = ST(0), *index = ST(1);
    IV i = SvIV(index);
    entry_rec *e = self_of(aTHX_ self, "entry_metadata_t", names[ix]);
    /* An entry the listing does not have reads as undef. */
    if (!e || i < 0 || (UV)i >= e->count || !e->list) XSRETURN_UNDEF;
    const sr_entry_metadata_t *m = &e->list[i];
    if (ix == 0)
        XPUSHs(sv_2mortal(m->name ? newSVpv(m->name, 0) : newSV(0)));
    else
        XPUSHs(sv_2mortal(newSViv(ix == 1 ? (IV)m->type : (IV)m->storage)));

int
CLONE_SKIP(...)
  CODE:
    RETVAL = 1;
  OUTPUT:
    RETVAL

MODULE = PV::SR		PACKAGE = PV::SR::table_metadata_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    metadata_rec *m = safecalloc(1, sizeof *m);
    m->md = &m->own;
    XPUSHs(sv_2mortal(new_object(aTHX_ CLASS, m)));

void
DESTROY(self)
    SV *self
  PPCODE:
    void *r = self_of(aTHX_ self, "table_metadata_t", "DESTROY");
    if (!r) XSRETURN_UNDEF;
    Safefree(r);
    XSRETURN_EMPTY;

void
getName(self)
    SV *self
  ALIAS:
    getNumRows = 1
    getNumColumns = 2
    getTblChgCtr = 3
    getProperties = 4
    getColumnDefs = 5
  PPCODE:
    static const char *const names[] = {"getName", "getNumRows", "getNumColumns",
                                        "getTblChgCtr", "getProperties", "getColumnDefs"};
    metadata_rec *m = self_of(aTHX_ self, "table_metadata_t", names[ix]);
    if (!m) XSRETURN_UNDEF;
    const sr_table_metadata_t *md = m->md;
    SV *out;
    switch (ix) {
        case 0:
            out = md->name ? newSVpv(md->name, 0) : newSV(0);
            break;
        case 1:
            out = newSViv(md->number_of_rows);
            break;
        case 2:
            out = newSViv(md->number_of_columns);
            break;
        case 3:
            /* The low word only, as a signed integer. */
            out = newSViv((pv_int32_t)(pv_uint32_t)md->table_change_counter);
            break;
        case 4:
            out = newSViv(md->properties);
            break;
        default:
            out = m->count > 0 ? pack_column_array(aTHX_ md->column_definitions, (pv_uint32_t)m->count)
                               : newSV(0);
            break;
    }
    XPUSHs(sv_2mortal(out));

void
getColumnList(self, size)
    SV *self
    SV *size
  PPCODE:
    (void)SvIV(size);
    metadata_rec *m = self_of(aTHX_ self, "table_metadata_t", "getColumnList");
    if (!m) XSRETURN_UNDEF;
    SV *out = newSVpvs("");
    for (pv_int32_t i = 0; i < m->count; ++i) {
        const char *n = m->md->column_definitions[i].name;
        sv_catpv(out, n ? n : "");
        sv_catpvs(out, " ");
    }
    XPUSHs(sv_2mortal(out));

void
getColumnQualifier(self, column_name)
    SV *self
    SV *column_name
  ALIAS:
    getColumnProperties = 1
    getIntDefVal = 2
    getUIntDefVal = 3
    getLongDefVal = 4
    getULongDefVal = 5
    getFloatDefVal = 6
    getDoubleDefVal = 7
    getBinLen = 8
    getBinaryDefVal = 9
    getStringDefVal = 10
  PPCODE:
    static const char *const names[] = {
        "getColumnQualifier", "getColumnProperties", "getIntDefVal", "getUIntDefVal",
        "getLongDefVal", "getULongDefVal", "getFloatDefVal", "getDoubleDefVal",
        "getBinLen", "getBinaryDefVal", "getStringDefVal"};
    const char *name = SvPV_nolen(column_name);
    metadata_rec *m = self_of(aTHX_ self, "table_metadata_t", names[ix]);
    if (!m) XSRETURN_UNDEF;
    const sr_column_struct_t *c = NULL;
    for (pv_int32_t i = 0; i < m->count && !c; ++i) {
        const char *n = m->md->column_definitions[i].name;
        if (n && strcmp(n, name) == 0) c = &m->md->column_definitions[i];
    }
    /* Not found: 0 for the numbers, undef for the texts and bytes. */
    if (!c) {
        if (ix == 4 || ix == 5 || ix == 9 || ix == 10) XSRETURN_UNDEF;
        XPUSHs(sv_2mortal(newSViv(0)));
        XSRETURN(1);
    }
    const pv_value_t *d = &c->default_value;
    char buffer[32];
    SV *out;
    switch (ix) {
        case 0:
            out = newSViv(c->qualifier);
            break;
        case 1:
            out = newSViv(c->properties);
            break;
        case 2:
            out = newSViv(d->val_int32);
            break;
        case 3:
            out = newSVuv(d->val_uint32);
            break;
        case 4:
            snprintf(buffer, sizeof buffer, "%lld", (long long)d->val_int64);
            out = newSVpv(buffer, 0);
            break;
        case 5:
            snprintf(buffer, sizeof buffer, "%llu", (unsigned long long)d->val_uint64);
            out = newSVpv(buffer, 0);
            break;
        case 6:
            out = newSVnv(d->val_float32);
            break;
        case 7:
            out = newSVnv(d->val_float64);
            break;
        case 8:
            out = newSVuv(d->ptr_binary ? d->ptr_binary->length : 0);
            break;
        case 9:
            out = d->ptr_binary ? newSVpvn((const char *)d->ptr_binary->data, d->ptr_binary->length)
                                : newSV(0);
            break;
        default:
            out = d->ptr_char ? newSVpv(d->ptr_char, 0) : newSV(0);
            break;
    }
    XPUSHs(sv_2mortal(out));

void
getColumnType(self, column_name, column_type)
    SV *self
    SV *column_name
    SV *column_type
  ALIAS:
    getRsrcHdlDefVal = 1
  PPCODE:
    const char *name = SvPV_nolen(column_name);
    metadata_rec *m = self_of(aTHX_ self, "table_metadata_t", ix ? "getRsrcHdlDefVal" : "getColumnType");
    if (!m) XSRETURN_UNDEF;
    const sr_column_struct_t *c = NULL;
    for (pv_int32_t i = 0; i < m->count && !c; ++i) {
        const char *n = m->md->column_definitions[i].name;
        if (n && strcmp(n, name) == 0) c = &m->md->column_definitions[i];
    }
    int rc = 1;
    if (ix == 0) {
        IV type = c ? (IV)c->type : SvIV(column_type);
        rc = c ? 0 : 1;
        sv_setiv(column_type, type);
    } else if (c && c->default_value.ptr_rsrc_handle) {
        const pv_resource_handle_t *h = c->default_value.ptr_rsrc_handle;
        sv_setpvf(column_type, "\"0x%8.8x 0x%8.8x 0x%8.8x 0x%8.8x 0x%8.8x\"", (unsigned)h->header,
                  (unsigned)h->id.id1, (unsigned)h->id.id2, (unsigned)h->id.id3,
                  (unsigned)h->id.id4);
        rc = 0;
    } else {
        /* Its own value, as a string. */
        (void)SvPV_force_nolen(column_type);
    }
    SvSETMAGIC(column_type);
    XPUSHs(sv_2mortal(newSViv(rc)));

int
CLONE_SKIP(...)
  CODE:
    RETVAL = 1;
  OUTPUT:
    RETVAL

MODULE = PV::SR		PACKAGE = PV::SR::resource_id_t

void
new(CLASS)
    char *CLASS
  PPCODE:
    resource_id_rec *r = safecalloc(1, sizeof *r);
    r->id = &r->own;
    XPUSHs(sv_2mortal(new_object(aTHX_ CLASS, r)));

void
DESTROY(self)
    SV *self
  PPCODE:
    void *r = self_of(aTHX_ self, "resource_id_t", "DESTROY");
    if (!r) XSRETURN_UNDEF;
    Safefree(r);
    XSRETURN_EMPTY;

void
Entry(self, ...)
    SV *self
  PPCODE:
    SV *words = items > 1 ? ST(1) : NULL;
    resource_id_rec *r = self_of(aTHX_ self, "resource_id_t", "Entry");
    if (!r) XSRETURN_UNDEF;
    if (!words) {
        AV *av = newAV();
        av_store(av, 0, newSViv((pv_int32_t)r->id->id1));
        av_store(av, 1, newSViv((pv_int32_t)r->id->id2));
        av_store(av, 2, newSViv((pv_int32_t)r->id->id3));
        av_store(av, 3, newSViv((pv_int32_t)r->id->id4));
        EXTEND(SP, 2);
        PUSHs(sv_2mortal(newSViv(0)));
        PUSHs(sv_2mortal(newRV_noinc((SV *)av)));
        XSRETURN(2);
    }
    if (!SvROK(words) || SvTYPE(SvRV(words)) != SVt_PVAV || av_top_index((AV *)SvRV(words)) < 3) {
        Perl_warn(aTHX_ "PV::SR::resource_id_t: Not a valid RV value");
        XSRETURN_UNDEF;
    }
    pv_uint32_t w[4];
    for (int i = 0; i < 4; ++i) {
        SV **e = av_fetch((AV *)SvRV(words), i, 0);
        w[i] = e ? (pv_uint32_t)(UV)SvIV(*e) : 0;
    }
    r->id->id1 = w[0];
    r->id->id2 = w[1];
    r->id->id3 = w[2];
    r->id->id4 = w[3];
    XPUSHs(sv_2mortal(newSViv(0)));

int
CLONE_SKIP(...)
  CODE:
    RETVAL = 1;
  OUTPUT:
    RETVAL
