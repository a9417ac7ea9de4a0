package com.zel.pavo.hubjni;

/** Client error 17. */
public class McEBusy extends com.zel.pavo.util.CuException {
    public McEBusy(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
