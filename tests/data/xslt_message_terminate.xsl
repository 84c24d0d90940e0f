<?xml version="1.0" encoding="UTF-8"?>
<!-- Tells what it checks, then stops the transform with its own reason. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template match="/Job">
    <xsl:message>Checking job <xsl:value-of select="@ID"/></xsl:message>
    <xsl:value-of select="@Name"/>
    <xsl:if test="not(@Customer)">
      <xsl:message terminate="yes">Job <xsl:value-of select="@ID"/> has no customer</xsl:message>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
