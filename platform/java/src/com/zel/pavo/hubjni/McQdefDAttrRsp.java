package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvDataType;

/** The definition of a dynamic attribute. */
public class McQdefDAttrRsp {
    public final McErrNum error;
    public final int properties;
    public final String programName;
    public final String displayName;
    public final String groupName;
    public final String description;
    public final int attributeId;
    public final int groupId;
    public final int dataType;
    public final int variableType;
    public final int[] varieties;
    public final PvDataType initValue;
    public final PvDataType minValue;
    public final PvDataType maxValue;
    public final String expression;
    public final String expressionDescription;
    public final String rearmExpression;
    public final String rearmDescription;
    public final String ptxName;

    public McQdefDAttrRsp(McErrNum error, int properties, String programName, String displayName, String groupName, String description, int attributeId, int groupId, int dataType, int variableType, int[] varieties, PvDataType initValue, PvDataType minValue, PvDataType maxValue, String expression, String expressionDescription, String rearmExpression, String rearmDescription, String ptxName) {
        this.error = error;
        this.properties = properties;
        this.programName = programName;
        this.displayName = displayName;
        this.groupName = groupName;
        this.description = description;
        this.attributeId = attributeId;
        this.groupId = groupId;
        this.dataType = dataType;
        this.variableType = variableType;
        this.varieties = varieties;
        this.initValue = initValue;
        this.minValue = minValue;
        this.maxValue = maxValue;
        this.expression = expression;
        this.expressionDescription = expressionDescription;
        this.rearmExpression = rearmExpression;
        this.rearmDescription = rearmDescription;
        this.ptxName = ptxName;
    }
}
