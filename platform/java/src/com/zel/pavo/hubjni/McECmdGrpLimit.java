package com.zel.pavo.hubjni;

/** Client error 14. */
public class McECmdGrpLimit extends com.zel.pavo.util.CuException {
    public McECmdGrpLimit(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
