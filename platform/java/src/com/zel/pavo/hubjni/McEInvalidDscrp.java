package com.zel.pavo.hubjni;

/** Client error 7. */
public class McEInvalidDscrp extends com.zel.pavo.util.CuException {
    public McEInvalidDscrp(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
